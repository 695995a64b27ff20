// The clock requests of the control device: rates, the status block, the usable-rate test
// and the rate set from the control panel.
#include "AdapterObject.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "StreamEngine.h"
#include "UnitHandlers.h"

namespace {

// IOCTL_CLOCK_GET_STATUS.
struct ClockStatusBlock
{
    ULONG reserved;
    ULONG reportedRate;
    ULONG currentRate;
    UCHAR statusByte6;
    UCHAR statusByte7;
    USHORT reserved2;
    ULONG streamsActive;
};
// The fields add up to 4+4+4+1+1+2+4 = 20 bytes with no padding, so the status copy below moves
// exactly the 20-byte block.
static_assert(sizeof(ClockStatusBlock) == 20);

// Copies byte by byte rather than storing through a ULONG pointer, so the output buffer need not
// be aligned.
void WriteUlong(PVOID buffer, ULONG value)
{
    RtlCopyMemory(buffer, &value, sizeof(value));
}

} // namespace

NTSTATUS ClockIoctl(UsbDevice* usbDevice, PIRP irp)
{
    PAGED_CODE();
    StreamEngine* engine = &usbDevice->engine;
    // A compare-exchange of 0 with 0 is an atomic read that never changes the flag.
    if (InterlockedCompareExchange(&engine->initialised, 0, 0) == 0) {
        // A unit without an engine (full speed, or not started) has no clock.
        return STATUS_NOT_IMPLEMENTED;
    }
    ClockManager* clock = &engine->clock;
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (code) {
    // Both codes answer with the rate the device last reported, which can differ from the running
    // rate that IOCTL_CLOCK_GET_RATE returns.
    case IOCTL_DEVICE_GET_RATE:
    case IOCTL_CLOCK_GET_REPORTED_RATE:
        ((ValueBlock*)buffer)->value = ClockField(&clock->deviceRate);
        return STATUS_SUCCESS;
    case IOCTL_CLOCK_GET_RATE:
        ((ValueBlock*)buffer)->value = RunningRate(engine);
        return STATUS_SUCCESS;
    case IOCTL_CLOCK_SET_RATE: {
        ULONG rate = ((const ValueBlock*)buffer)->value;
        // The rate is only posted as a stream command under the node set, not applied here; a zero
        // from the post becomes STATUS_INVALID_HANDLE.
        engine->AcquireNodeSet();
        ULONG taken = engine->PostStreamCommand(kStreamCommandRateFromPanel, rate);
        engine->ReleaseNodeSet();
        return taken != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    }
    case IOCTL_CLOCK_CAN_RATE: {
        auto* request = (RateRequest*)buffer;
        // The answer goes into the same request buffer that the rate came in.
        request->rateFlag = CanUseRate(clock, request->rate);
        return STATUS_SUCCESS;
    }
    case IOCTL_CLOCK_GET_STATUS: {
        // Zero-initialised, so both reserved fields go out as 0.
        ClockStatusBlock block = {};
        block.reportedRate = ClockField(&clock->deviceRate);
        block.currentRate = RunningRate(engine);
        block.statusByte6 = StatusByte6(clock);
        block.statusByte7 = StatusByte7(clock);
        block.streamsActive = StreamsActive(clock);
        RtlCopyMemory(buffer, &block, sizeof(block));
        return STATUS_SUCCESS;
    }
    case IOCTL_CLOCK_GET_ASIO_ACTIVE:
        WriteUlong(buffer, AsioActive(clock));
        return STATUS_SUCCESS;
    case IOCTL_CLOCK_GET_WDM_ACTIVE:
        WriteUlong(buffer, WdmActive(clock));
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
