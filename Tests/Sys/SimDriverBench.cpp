// The machine, the fake USB bus with its physical device objects, the driver's dispatch routine
// on a driver object of its own, and the request helpers.
#include "SimDriverBench.h"

#include "Shared/ProductInfo.h"
#include "Sys/sysw10/ControlDispatch.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/SettingsRegistry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace SysTest {

namespace {

constexpr ULONG kGetControllerNameIoctl = 0x220424;
constexpr ULONG kFakeBusTag = 'sBsT';
const char16_t kServiceName[] = u"Vxwm4420";
const char16_t kServiceKeyPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vxwm4420";

std::atomic<LONG> gAllInFlight{0};
std::atomic<LONG> gAllMaxInFlight{0};

PCWSTR W(const std::u16string& text)
{
    return reinterpret_cast<PCWSTR>(text.c_str());
}

UNICODE_STRING Counted(const std::u16string& text)
{
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, W(text));
    return string;
}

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

// ---- The fake bus -------------------------------------------------------------------------

struct FakePdoExtension
{
    TestUnit* unit;
};

struct DelayedReply
{
    KTIMER timer;
    KDPC dpc;
    PIRP irp;
    TestUnit* unit;
};

void FinishHostName(TestUnit* unit, PIRP irp)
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
    auto* delayed = static_cast<DelayedReply*>(context);
    TestUnit* unit = delayed->unit;
    PIRP irp = delayed->irp;
    ExFreePoolWithTag(delayed, kFakeBusTag);
    FinishHostName(unit, irp);
}

NTSTATUS FakeBusInternalIoctl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TestUnit* unit = static_cast<FakePdoExtension*>(device->DeviceExtension)->unit;
    if (stack->Parameters.DeviceIoControl.IoControlCode != kGetControllerNameIoctl || unit == nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    }
    RaiseMax(&unit->maxInFlight, InterlockedIncrement(&unit->inFlight));
    LONG all = gAllInFlight.fetch_add(1) + 1;
    LONG seen = gAllMaxInFlight.load();
    while (all > seen && !gAllMaxInFlight.compare_exchange_weak(seen, all)) {
    }
    ULONG delayMs = unit->options.hostName.delayMs;
    if (delayMs == 0) {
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
    IoMarkIrpPending(irp);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(delayMs) * 10000;
    KeSetTimer(&delayed->timer, due, &delayed->dpc);
    return STATUS_PENDING;
}

NTSTATUS FakeBusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FakeBusInternalIoctl;
    return STATUS_SUCCESS;
}

// ---- The driver under test ----------------------------------------------------------------

void TestDriverUnload(PDRIVER_OBJECT)
{
    DriverGlobalsRelease();
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    driver->MajorFunction[IRP_MJ_CREATE] = CommonDispatch;
    driver->MajorFunction[IRP_MJ_CLOSE] = CommonDispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CommonDispatch;
    driver->MajorFunction[IRP_MJ_POWER] = CommonDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = CommonDispatch;
    driver->DriverUnload = TestDriverUnload;
    return DriverGlobalsInitialize(registryPath);
}

std::filesystem::path NewDiskDirectory()
{
    static std::atomic<unsigned> counter{0};
    auto path = std::filesystem::temp_directory_path() /
                ("vxwm-sys-tests-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path);
    return path;
}

} // namespace

std::vector<UCHAR> Utf16Bytes(const std::u16string& text)
{
    std::vector<UCHAR> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

UnitOptions FullSpeedOptions(USHORT bcdDevice)
{
    UnitOptions options;
    options.highSpeed = false;
    options.bcdDevice = bcdDevice;
    return options;
}

UnitOptions DriverKeyOptions(const std::u16string& driverKeyPath)
{
    UnitOptions options;
    options.driverKeyPath = driverKeyPath;
    return options;
}

BusConcurrency HostNameConcurrency(TestUnit* unit)
{
    return {unit->maxInFlight, gAllMaxInFlight.load()};
}

void ResetHostNameConcurrency()
{
    gAllMaxInFlight = 0;
}

// ---- Machine lifecycle --------------------------------------------------------------------

void BenchCheck(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** driver bench: %s\n", what);
        std::fflush(stderr);
        std::abort();
    }
}

void SimDriverBench::Start()
{
    disk_ = NewDiskDirectory();
    Boot();
}

void SimDriverBench::Finish()
{
    Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(disk_, ignored);
}

void SimDriverBench::Reboot()
{
    Shutdown();
    Boot();
}

void SimDriverBench::Boot()
{
    Sim::MachineOptions options;
    options.diskDirectory = disk_;
    machine_ = std::make_unique<Sim::Machine>(options);
    process64_ = &machine_->CreateProcess("panel", false);
    process32_ = &machine_->CreateProcess("asiohost32", true);
    CreateKeyPath(kServiceKeyPath);
    BenchCheck(Platform::LoadDriver(W(u"TestUsbBus"), FakeBusEntry, &bus_) == STATUS_SUCCESS,
               "load the fake bus");
    BenchCheck(Platform::LoadDriver(W(kServiceName), TestDriverEntry, &driver_) == STATUS_SUCCESS,
               "load the driver");
}

void SimDriverBench::Shutdown()
{
    if (!machine_) {
        return;
    }
    for (auto& unit : units_) {
        if (!unit->stopped) {
            StopUnit(unit.get());
        }
    }
    for (auto& unit : units_) {
        IoDeleteDevice(unit->pdo);
    }
    units_.clear();
    if (driver_ != nullptr) {
        Platform::UnloadDriver(driver_);
        driver_ = nullptr;
    }
    if (bus_ != nullptr) {
        Platform::UnloadDriver(bus_);
        bus_ = nullptr;
    }
    machine_.reset();
}

// ---- Units --------------------------------------------------------------------------------

TestUnit* SimDriverBench::StartUnit(const UnitOptions& options)
{
    auto unit = std::make_unique<TestUnit>();
    unit->options = options;
    BenchCheck(IoCreateDevice(bus_, sizeof(FakePdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                              &unit->pdo) == STATUS_SUCCESS,
               "create a physical device object");
    static_cast<FakePdoExtension*>(unit->pdo->DeviceExtension)->unit = unit.get();
    unit->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!options.driverKeyPath.empty()) {
        CreateKeyPath(options.driverKeyPath);
        Platform::SetDeviceRegistryKeyPath(unit->pdo, PLUGPLAY_REGKEY_DRIVER, W(options.driverKeyPath));
    }

    // An 18-byte device descriptor: USB 2.0, iSerialNumber 0, bcdDevice as asked.
    UCHAR* d = unit->descriptor;
    d[0] = 18;
    d[1] = 1;
    d[2] = 0x00;
    d[3] = 0x02;
    d[7] = 64;
    d[12] = static_cast<UCHAR>(options.bcdDevice & 0xFF);
    d[13] = static_cast<UCHAR>(options.bcdDevice >> 8);
    d[17] = 1;

    AdapterObject* adapter = AdapterObjectCreate(driver_, unit->pdo);
    BenchCheck(adapter != nullptr, "create the AdapterObject");
    UsbDevice* usbDevice = &adapter->usbDevice;
    usbDevice->deviceDescriptor = options.hasDescriptor ? unit->descriptor : nullptr;
    usbDevice->deviceDescriptorLength = options.hasDescriptor ? sizeof(unit->descriptor) : 0;

    TestUnit* result = unit.get();
    if (!NT_SUCCESS(CreateControlDevice(adapter))) {
        // No unit number left: what was set up is released again.
        AdapterAddRef(adapter);
        ReleaseAdapter(adapter);
        result->stopped = true;
        units_.push_back(std::move(unit));
        return nullptr;
    }
    LoadSettings(g_Driver.settings, &g_Driver.registryPath);
    usbDevice->binding.highSpeed = options.highSpeed ? 1 : 0;
    if (options.highSpeed) {
        if (g_Driver.settings != nullptr) {
            usbDevice->midiAlternate = MidiAlternateWanted(&g_Driver.settings->active);
        }
        BenchCheck(CreateControlLink(adapter) == STATUS_SUCCESS, "create the link");
    }
    SetUnitState(usbDevice, UnitStarted);
    AdapterAddRef(adapter);

    result->adapter = adapter;
    result->controlDevice = adapter->controlDevice;
    result->number = adapter->unitIndex + 1;
    units_.push_back(std::move(unit));
    return result;
}

void SimDriverBench::StopUnit(TestUnit* unit)
{
    SaveSettings(g_Driver.settings, &g_Driver.registryPath);
    SetUnitState(&unit->adapter->usbDevice, UnitStopped);
    ReleaseAdapter(unit->adapter);
    unit->stopped = true;
    unit->adapter = nullptr;
}

// ---- Requests -----------------------------------------------------------------------------

RequestResult SimDriverBench::KernelIoctl(TestUnit* unit, ULONG code, void* buffer, ULONG inputLength,
                                          ULONG outputLength)
{
    KEVENT done;
    IO_STATUS_BLOCK ioStatus = {};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, unit->controlDevice, buffer, inputLength, buffer,
                                             outputLength, FALSE, &done, &ioStatus);
    if (irp == nullptr) {
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    // The I/O status block receives no error that did not pend: a completion routine sees what
    // the driver completed the request with, information included.
    IO_STATUS_BLOCK completed = {};
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP completing, PVOID context) -> NTSTATUS {
            *static_cast<IO_STATUS_BLOCK*>(context) = completing->IoStatus;
            return STATUS_CONTINUE_COMPLETION;
        },
        &completed, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(unit->controlDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    BenchCheck(status == completed.Status, "IoCallDriver answers the status the request completed with");
    return {completed.Status, completed.Information};
}

HANDLE SimDriverBench::OpenUnit(ULONG unitNumber)
{
    std::u16string path = u"\\\\.\\Vxwm442000" + std::u16string(1, static_cast<char16_t>(u'0' + unitNumber));
    return CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

UserResult SimDriverBench::UserIoctl(Sim::Process& process, ULONG unitNumber, ULONG code, void* buffer,
                                     ULONG inputLength, ULONG outputLength)
{
    Sim::ProcessScope scope(process);
    size_t size = std::max<size_t>({inputLength, outputLength, 1});
    void* user = process.AllocateUserMemory(size);
    if (buffer != nullptr) {
        std::memcpy(user, buffer, size);
    }
    UserResult result = {FALSE, 0, 0};
    HANDLE handle = OpenUnit(unitNumber);
    if (handle == INVALID_HANDLE_VALUE) {
        result.error = GetLastError();
    } else {
        result.ok =
            DeviceIoControl(handle, code, user, inputLength, user, outputLength, &result.bytes, nullptr);
        result.error = result.ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(handle);
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, user, size);
    }
    process.FreeUserMemory(user);
    return result;
}

// ---- Registry -----------------------------------------------------------------------------

void SimDriverBench::CreateKeyPath(const std::u16string& path)
{
    // Creates every component below "\Registry\Machine".
    const std::u16string root = u"\\Registry\\Machine";
    size_t position = root.size();
    while (position < path.size()) {
        size_t next = path.find(u'\\', position + 1);
        std::u16string prefix = path.substr(0, next);
        UNICODE_STRING name = Counted(prefix);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        HANDLE key = nullptr;
        BenchCheck(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               nullptr) == STATUS_SUCCESS,
                   "create a registry key");
        ZwClose(key);
        position = next == std::u16string::npos ? path.size() : next;
    }
}

void SimDriverBench::SetValue(const std::u16string& keyPath, const std::u16string& name, ULONG type,
                              const void* data, ULONG bytes)
{
    CreateKeyPath(keyPath);
    UNICODE_STRING keyName = Counted(keyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    BenchCheck(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes) == STATUS_SUCCESS, "open a registry key");
    UNICODE_STRING valueName = Counted(name);
    BenchCheck(ZwSetValueKey(key, &valueName, 0, type, const_cast<void*>(data), bytes) == STATUS_SUCCESS,
               "set a registry value");
    ZwClose(key);
}

void SimDriverBench::SetDword(const std::u16string& keyPath, const std::u16string& name, ULONG value)
{
    SetValue(keyPath, name, REG_DWORD, &value, sizeof(value));
}

bool SimDriverBench::ReadDword(const std::u16string& keyPath, const std::u16string& name, ULONG* value)
{
    UNICODE_STRING keyName = Counted(keyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        return false;
    }
    UNICODE_STRING valueName = Counted(name);
    ULONG storage[8] = {};
    auto* information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(storage);
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, information,
                                      sizeof(storage), &resultLength);
    ZwClose(key);
    if (!NT_SUCCESS(status) || information->Type != REG_DWORD || information->DataLength != sizeof(ULONG)) {
        return false;
    }
    std::memcpy(value, information->Data, sizeof(ULONG));
    return true;
}

std::u16string SimDriverBench::CommonKeyPath()
{
    return std::u16string(kServiceKeyPath) + u"\\Parameters\\Common";
}

std::u16string SimDriverBench::ProductInfoKeyPath()
{
    return u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\" PRODUCT_INFO_CLSID u"\\" PRODUCT_INFO_SUBKEY;
}

} // namespace SysTest
