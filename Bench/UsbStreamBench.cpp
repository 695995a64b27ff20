// Virtual seconds per wall second of two streaming isochronous pipes on the simulated bus: a
// TALO-STATION at 48 kHz, capture and playback, each keeping four 1 ms transfers (8 packets at
// high speed) in flight and resubmitting each from its completion routine, with the system
// timer at 1 ms as while a stream runs.
// Usage: usb_stream_bench [virtual seconds, default 60]
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Device/TaloStation.h"
#include "Sim/Usb/HostController.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kTag = 'hcnB';
// Eight packets make one 1 ms transfer at high speed, one packet per 125 µs microframe.
constexpr ULONG kPackets = 8;
constexpr int kInFlight = 4;

// Shared by all records: completions counts every finished transfer on both pipes, and stop ends
// resubmission.
struct Stream
{
    PDEVICE_OBJECT pdo;
    std::atomic<uint64_t> completions{0};
    std::atomic<bool> stop{false};
};

// One in-flight transfer. Its IRP, URB and buffer are allocated once and reused for each
// resubmission, and its address is the completion context, so it must not move while transfers
// run.
struct Record
{
    Stream* stream;
    PIRP irp;
    PURB urb;
    PUCHAR buffer;
    ULONG bytes;
};

void Submit(Record& record);

NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* record = static_cast<Record*>(context);
    record->stream->completions.fetch_add(1, std::memory_order_relaxed);
    // Completions still count after stop; only the resubmission is skipped, so each record's chain
    // ends with its next completion.
    if (!record->stream->stop.load(std::memory_order_relaxed)) {
        Submit(*record);
    }
    // This status keeps the I/O manager from completing the IRP further, so it stays owned here
    // for reuse and for IoFreeIrp at the end.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void Submit(Record& record)
{
    // IoReuseIrp resets the IRP so the next stack location set below is the one the bus driver
    // reads. The length is restored to the full buffer before every submission.
    IoReuseIrp(record.irp, STATUS_SUCCESS);
    record.urb->UrbIsochronousTransfer.TransferBufferLength = record.bytes;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(record.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = record.urb;
    // The three TRUE arguments run the routine on success, error and cancel alike, so every
    // outcome either resubmits or ends the chain.
    IoSetCompletionRoutine(record.irp, Completed, &record, TRUE, TRUE, TRUE);
    IoCallDriver(record.stream->pdo, record.irp);
}

NTSTATUS SubmitSync(PDEVICE_OBJECT pdo, PURB urb)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &ioStatus);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo, irp);
    // The event and status block live in this stack frame, so a pending request must be waited for
    // before returning, and its final status is read from the status block.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

USBD_PIPE_INFORMATION SelectStreaming(PDEVICE_OBJECT pdo, USBD_CONFIGURATION_HANDLE handle, UCHAR number)
{
    std::vector<UCHAR> storage(sizeof(URB)); // at least GET_SELECT_INTERFACE_REQUEST_SIZE(1)
    auto* urb = reinterpret_cast<PURB>(storage.data());
    // Selects alternate setting 2 of the given interface and returns its first pipe; a failure
    // ends the whole program.
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), handle, number, 2);
    if (!NT_SUCCESS(SubmitSync(pdo, urb))) {
        std::fprintf(stderr, "select interface %u failed\n", number);
        std::exit(1);
    }
    return urb->UrbSelectInterface.Interface.Pipes[0];
}

Record NewRecord(Stream& stream, const USBD_PIPE_INFORMATION& pipe, bool in, ULONG packetBytes)
{
    Record record{&stream, IoAllocateIrp(stream.pdo->StackSize, FALSE), nullptr, nullptr,
                  kPackets * packetBytes};
    record.buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, record.bytes, kTag));
    // Zeroed once, so playback records send these zero bytes on every submission.
    std::memset(record.buffer, 0, record.bytes);
    ULONG urbBytes = GET_ISO_URB_SIZE(kPackets);
    record.urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, urbBytes, kTag));
    std::memset(record.urb, 0, urbBytes);
    _URB_ISOCH_TRANSFER& iso = record.urb->UrbIsochronousTransfer;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.Hdr.Length = static_cast<USHORT>(urbBytes);
    iso.PipeHandle = pipe.PipeHandle;
    // ASAP makes the bus ignore StartFrame, which stays zero from the memset.
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
    iso.TransferBuffer = record.buffer;
    iso.NumberOfPackets = kPackets;
    for (ULONG i = 0; i < kPackets; ++i) {
        iso.IsoPacket[i].Offset = i * packetBytes;
    }
    return record;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t seconds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60;
    Sim::MachineOptions options;
    options.schedule = Sim::Schedule::Fast;
    Sim::Machine machine(options);
    double rate = 0;
    uint64_t completions = 0;
    {
        Sim::Usb::HostController controller;
        Sim::TaloStation station;
        Sim::Usb::Port& port = controller.Plug(station);
        Stream stream;
        stream.pdo = Sim::Usb::HostController::Pdo(port);

        std::vector<UCHAR> configuration = station.ConfigurationBytes();
        USHORT size = 0;
        // Builds a select-configuration request from the station's own descriptor bytes. The
        // request is freed as soon as the configuration handle has been read from it.
        PURB select = USBD_CreateConfigurationRequest(
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data()), &size);
        if (!NT_SUCCESS(SubmitSync(stream.pdo, select))) {
            std::fprintf(stderr, "select configuration failed\n");
            return 1;
        }
        USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(select);
        USBD_PIPE_INFORMATION playback = SelectStreaming(stream.pdo, handle, 0);
        USBD_PIPE_INFORMATION capture = SelectStreaming(stream.pdo, handle, 1);
        station.ChangeRateByItself(48000); // the unit runs at the alternates' rate

        ExSetTimerResolution(10000, TRUE);
        std::vector<Record> records;
        // Reserving all eight slots keeps push_back from reallocating, so the record addresses
        // used as completion contexts stay fixed.
        records.reserve(2 * kInFlight);
        for (int i = 0; i < kInFlight; ++i) {
            records.push_back(NewRecord(stream, capture, true, capture.MaximumPacketSize));
            records.push_back(NewRecord(stream, playback, false, 96));
        }
        auto start = std::chrono::steady_clock::now();
        for (Record& record : records) {
            Submit(record);
        }
        machine.RunFor(seconds * Sim::kSecond);
        auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // After stop, 20 more virtual milliseconds let the transfers in flight complete without
        // resubmission before their IRPs, URBs and buffers are freed. Those last completions are
        // included in the count.
        stream.stop = true;
        machine.RunFor(20 * Sim::kMillisecond);
        completions = stream.completions.load();
        // The rate divides the requested virtual seconds, leaving out the 20 ms drain, by the wall
        // time measured before stop.
        rate = static_cast<double>(seconds) / wall;
        ExSetTimerResolution(0, FALSE);
        for (Record& record : records) {
            IoFreeIrp(record.irp);
            ExFreePoolWithTag(record.urb, kTag);
            ExFreePoolWithTag(record.buffer, kTag);
        }
        controller.Remove(port);
        std::printf("captured frames: %llu, playback bytes: %llu\n",
                    static_cast<unsigned long long>(station.CapturedFrames()),
                    static_cast<unsigned long long>(station.PlaybackBytes()));
    }
    std::printf("two isochronous pipes (48 kHz, 1 ms transfers, 4 in flight each): %llu s virtual, "
                "%llu transfers, %.0f virtual s per wall s\n",
                static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(completions), rate);
    return 0;
}
