// The fake USB bus driver: its dispatch routine for the host-controller name request, the delayed
// replies on a kernel timer, and the units' physical device objects.
#include "Sim/Bus/FakeUsbBus.h"

#include "Platform/Nt/IoHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/WideString.h"

#include <atomic>
#include <cstring>

namespace Sim {

namespace {

// The only internal device control code this bus answers; any other code, or a device whose
// extension names no unit, completes at once with STATUS_NOT_SUPPORTED.
constexpr ULONG kGetControllerNameIoctl = 0x220424;
constexpr ULONG kFakeBusTag = 'sBsT';

// Requests held over all units at once, and the largest such count since the last
// ResetHostNameConcurrency; the per-unit counts live in FakeUsbUnit.
std::atomic<LONG> gAllInFlight{0};
std::atomic<LONG> gAllMaxInFlight{0};

// A lock-free maximum: a failed compare-exchange returns what another thread stored, and the loop
// retries only while value is still larger. With max at 3, raising to 5 while another thread
// writes 4 ends at 5; raising to 4 while another writes 5 ends at 5.
void RaiseMax(volatile LONG* max, LONG value)
{
    LONG seen = *max;
    while (value > seen) {
        LONG previous = InterlockedCompareExchange(max, value, seen);
        if (previous == seen) {
            break;
        }
        seen = previous;
    }
}

// The device extension of each physical device object; Plug sets unit, and the dispatch routine
// reads it to find whose options answer the request.
struct FakePdoExtension
{
    FakeUsbUnit* unit;
};

struct DelayedReply
{
    KTIMER timer;
    KDPC dpc;
    PIRP irp;
    FakeUsbUnit* unit;
};

// Completes the request with the unit's configured status. On success it writes the reported
// length as the first four bytes of the caller's buffer (Argument1, sized by Argument2), then as
// many name bytes as fit after them. Information stays 0 whatever was copied, and both in-flight
// counts drop before completion.
void FinishHostName(FakeUsbUnit* unit, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const HostNameReply& reply = unit->options.hostName;
    NTSTATUS status = reply.status;
    if (NT_SUCCESS(status)) {
        auto* out = static_cast<PUCHAR>(stack->Parameters.Others.Argument1);
        ULONG room = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2));
        std::memcpy(out, &reply.reportedBytes, sizeof(ULONG));
        ULONG bytes = static_cast<ULONG>(reply.nameBytes.size());
        if (bytes > room - sizeof(ULONG)) {
            bytes = room - sizeof(ULONG);
        }
        if (bytes > 0) {
            std::memcpy(out + sizeof(ULONG), reply.nameBytes.data(), bytes);
        }
    }
    InterlockedDecrement(&unit->inFlight);
    gAllInFlight.fetch_sub(1);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void DelayedReplyDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    // The IRP and the unit are taken out of the block before it is freed, since FinishHostName
    // needs them afterwards.
    auto* delayed = static_cast<DelayedReply*>(context);
    FakeUsbUnit* unit = delayed->unit;
    PIRP irp = delayed->irp;
    ExFreePoolWithTag(delayed, kFakeBusTag);
    FinishHostName(unit, irp);
}

NTSTATUS FakeBusInternalIoctl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FakeUsbUnit* unit = static_cast<FakePdoExtension*>(device->DeviceExtension)->unit;
    if (stack->Parameters.DeviceIoControl.IoControlCode != kGetControllerNameIoctl || unit == nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    }
    // InterlockedIncrement and fetch_add(1) + 1 both yield the count that includes this request,
    // so a unit already holding two requests records a maximum of at least 3.
    RaiseMax(&unit->maxInFlight, InterlockedIncrement(&unit->inFlight));
    LONG all = gAllInFlight.fetch_add(1) + 1;
    LONG seen = gAllMaxInFlight.load();
    while (all > seen && !gAllMaxInFlight.compare_exchange_weak(seen, all)) {
    }
    ULONG delayMs = unit->options.hostName.delayMs;
    if (delayMs == 0) {
        // Read before FinishHostName completes the IRP; it is the same value the IRP completes
        // with.
        NTSTATUS status = unit->options.hostName.status;
        FinishHostName(unit, irp);
        return status;
    }
    auto* delayed =
        static_cast<DelayedReply*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DelayedReply), kFakeBusTag));
    delayed->irp = irp;
    delayed->unit = unit;
    KeInitializeTimer(&delayed->timer);
    KeInitializeDpc(&delayed->dpc, DelayedReplyDpc, delayed);
    // Marked pending before the timer is armed, because the DPC can complete the IRP before this
    // routine returns.
    IoMarkIrpPending(irp);
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: 5 ms gives -50000.
    due.QuadPart = -static_cast<LONGLONG>(delayMs) * 10000;
    KeSetTimer(&delayed->timer, due, &delayed->dpc);
    return STATUS_PENDING;
}

NTSTATUS FakeBusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FakeBusInternalIoctl;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FakeUsbBus::Load()
{
    return Platform::LoadDriver(Platform::AsWide(u"TestUsbBus"), FakeBusEntry, &driver_);
}

void FakeUsbBus::Unload()
{
    if (driver_ != nullptr) {
        Platform::UnloadDriver(driver_);
        driver_ = nullptr;
    }
}

NTSTATUS FakeUsbBus::Plug(FakeUsbUnit& unit)
{
    NTSTATUS status =
        IoCreateDevice(driver_, sizeof(FakePdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &unit.pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static_cast<FakePdoExtension*>(unit.pdo->DeviceExtension)->unit = &unit;
    unit.pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The key is created before its path is recorded for PLUGPLAY_REGKEY_DRIVER. When creation
    // fails, the physical device object created above stays in place, and Unplug still deletes it.
    if (!unit.options.driverKeyPath.empty()) {
        if (!Platform::CreateRegistryKey(unit.options.driverKeyPath)) {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        std::u16string path = Platform::Utf8ToUtf16(unit.options.driverKeyPath);
        Platform::SetDeviceRegistryKeyPath(unit.pdo, PLUGPLAY_REGKEY_DRIVER, Platform::AsWide(path.c_str()));
    }

    // An 18-byte device descriptor: USB 2.0, iSerialNumber 0, bcdDevice as asked.
    UCHAR* d = unit.descriptor;
    d[0] = 18;
    d[1] = 1;
    d[2] = 0x00;
    d[3] = 0x02;
    d[7] = 64;
    // bcdDevice is stored low byte first: 0x0105 gives 0x05, then 0x01.
    d[12] = static_cast<UCHAR>(unit.options.bcdDevice & 0xFF);
    d[13] = static_cast<UCHAR>(unit.options.bcdDevice >> 8);
    d[17] = 1;
    return STATUS_SUCCESS;
}

void FakeUsbBus::Unplug(FakeUsbUnit& unit)
{
    if (unit.pdo != nullptr) {
        IoDeleteDevice(unit.pdo);
        unit.pdo = nullptr;
    }
}

BusConcurrency FakeUsbBus::HostNameConcurrency(const FakeUsbUnit& unit)
{
    return {unit.maxInFlight, gAllMaxInFlight.load()};
}

// Only the maximum over all units is reset; each unit's maxInFlight and both in-flight counts keep
// their values.
void FakeUsbBus::ResetHostNameConcurrency()
{
    gAllMaxInFlight = 0;
}

} // namespace Sim
