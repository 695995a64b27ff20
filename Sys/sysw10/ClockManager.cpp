// The clock manager: the vendor rate request and its poll, which rates are usable, the
// rate-change operations, the resume after a halt and the once-a-second clock check.
#include "ClockManager.h"
#include "AdapterObject.h"
#include "PoolTags.h"
#include "StreamEngine.h"
#include "UsbConfig.h"

namespace {

constexpr UCHAR kRateRequest = 3;
constexpr USHORT kRateSetValue = 8;
constexpr USHORT kRatePollValue = 1;
constexpr UCHAR kRateSetMarker = 0x40;
constexpr UCHAR kRateBusy = 0x01;
constexpr UCHAR kRateError = 0x02;
constexpr ULONG kRateDataBytes = 4;

// One vendor rate request, synchronously; the bytes moved, or -1 when it failed.
LONG VendorRateRequest(ClockManager* clock, BOOLEAN in, USHORT value, UCHAR data[kRateDataBytes])
{
    // Each call allocates the URB and a 4-byte pool buffer; the caller's bytes are copied into the
    // pool buffer and copied back only on success, so on failure `data` keeps what it held.
    ULONG size = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, size, kTagUrb);
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, kRateDataBytes, kTagStatus);
    LONG result = -1;
    if (urb != nullptr && buffer != nullptr) {
        RtlZeroMemory(urb, size);
        RtlCopyMemory(buffer, data, kRateDataBytes);
        ULONG flags =
            in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
        UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, (USHORT)size, flags, 0, kRateRequest, value, 0,
                              buffer, nullptr, kRateDataBytes, nullptr);
        // If either allocation failed, nothing is sent and the result stays -1; whatever was
        // allocated is still freed below.
        NTSTATUS status = SubmitUrbSync(clock->engine->usbDevice, urb);
        if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
            // For an IN request with short transfers allowed this can be below 4; SetDeviceRate
            // treats anything but 4 as a failure.
            result = (LONG)urb->UrbControlVendorClassRequest.TransferBufferLength;
            RtlCopyMemory(data, buffer, kRateDataBytes);
        }
    }
    if (urb != nullptr) {
        ExFreePoolWithTag(urb, kTagUrb);
    }
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, kTagStatus);
    }
    return result;
}

ULONG CurrentRateOf(ClockManager* clock)
{
    return RunningRate(clock->engine);
}

// After the device took the rate: the engine follows, or the rate waits in pendingRate.
ULONG ApplyTakenRate(ClockManager* clock, ULONG rate, ULONG mark)
{
    // A non-zero return means the engine moved to the rate, so the wave set and ASIO hear of it.
    // Otherwise the rate waits in pendingRate, stored as 0 when it equals the running rate, since
    // then nothing waits. Either way 1 is returned, because the device already took the rate.
    if (SetEngineRate(clock->engine, rate)) {
        if (clock->waveSet != nullptr) {
            clock->waveSet->RequestRate(rate, mark);
        }
        NotifyAsioRate(clock, rate);
    } else {
        SetClockField(&clock->pendingRate, rate == CurrentRateOf(clock) ? 0 : rate);
    }
    return 1;
}

ULONG ChangeRate(ClockManager* clock, ULONG rate, ULONG usable, ULONG mark)
{
    // Short-circuit order: a rate that the caller's test refuses never reaches the device.
    if (!usable || !SetDeviceRate(clock, rate)) {
        return 0;
    }
    return ApplyTakenRate(clock, rate, mark);
}

} // namespace

void InitClockManager(ClockManager* clock, ULONG unitIndex, StreamEngine* engine, IWaveRateSet* waveSet,
                      IAsioClockSink* asio, ConfigBinding* binding)
{
    PAGED_CODE();
    clock->unitIndex = unitIndex;
    clock->reserved = 0;
    clock->engine = engine;
    clock->waveSet = waveSet;
    clock->asio = asio;
    clock->binding = binding;
    SetClockField(&clock->pendingRate, 0);
    SetClockField(&clock->statusBit0, 0);
    // deviceRate holds kUnreportedRate until a status read replaces it; the engine then takes the
    // rate that RefreshStatus returns.
    SetClockField(&clock->deviceRate, kUnreportedRate);
    SetClockField(&clock->statusBytes, 0);
    PrepareStatusPipe(clock);
    SetEngineRate(engine, RefreshStatus(clock));
}

ULONG SetDeviceRate(ClockManager* clock, ULONG rate)
{
    PAGED_CODE();
    // The device may have moved by itself since the last clock check: the rate it reports now
    // decides whether a request is needed, and the report is kept as the clock check keeps it.
    StatusFields fields;
    if (!ReadAndKeepStatus(clock, &fields)) {
        return 0;
    }
    // A rate the device already runs at needs no request and counts as taken.
    if (rate == fields.rate) {
        return 1;
    }
    // The marker, then the rate's three low bytes, lowest first: 48000 is 0x00BB80, so the bytes
    // are 0x80, 0xBB, 0x00.
    UCHAR data[kRateDataBytes] = {kRateSetMarker, (UCHAR)(rate & 0xFF), (UCHAR)((rate >> 8) & 0xFF),
                                  (UCHAR)((rate >> 16) & 0xFF)};
    if (VendorRateRequest(clock, FALSE, kRateSetValue, data) < 0) {
        return 0;
    }
    // Each poll must return all 4 bytes, have the error bit clear and echo the requested rate; the
    // first reply with the busy bit clear records the rate in deviceRate. A busy reply waits
    // kRatePollDelay and polls again, and kRatePolls busy replies in a row fail.
    for (ULONG poll = 0; poll < kRatePolls; ++poll) {
        UCHAR reply[kRateDataBytes] = {};
        if (VendorRateRequest(clock, TRUE, kRatePollValue, reply) != (LONG)kRateDataBytes) {
            return 0;
        }
        // Only three rate bytes come back, so they are compared with the rate's low 24 bits.
        ULONG answered = (ULONG)reply[0] | ((ULONG)reply[1] << 8) | ((ULONG)reply[2] << 16);
        if ((reply[3] & kRateError) != 0 || answered != (rate & 0xFFFFFF)) {
            return 0;
        }
        if ((reply[3] & kRateBusy) == 0) {
            SetClockField(&clock->deviceRate, rate);
            return 1;
        }
        if (poll + 1 == kRatePolls) {
            // The last busy reply: no poll follows, so nothing is waited for.
            break;
        }
        LARGE_INTEGER delay;
        delay.QuadPart = kRatePollDelay;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    return 0;
}

ULONG RateSupported(ClockManager* clock, ULONG rate)
{
    return clock->binding->rates.rateAlternate[RateTableIndex(rate)] != 0 ? 1 : 0;
}

ULONG WdmActive(ClockManager* clock)
{
    return clock->waveSet != nullptr && clock->waveSet->HoldCount() > 0 ? 1 : 0;
}

ULONG AsioActive(ClockManager* clock)
{
    return clock->asio != nullptr && clock->asio->Attached() ? 1 : 0;
}

ULONG StreamsActive(ClockManager* clock)
{
    return WdmActive(clock) || AsioActive(clock) ? 1 : 0;
}

ULONG CanUseRate(ClockManager* clock, ULONG rate)
{
    // With a WDM or ASIO stream open, or status byte 6 non-zero, only the running rate passes;
    // otherwise any rate the binding's table supports passes.
    if (StreamsActive(clock) || StatusByte6(clock) != 0) {
        return rate == CurrentRateOf(clock) ? 1 : 0;
    }
    return RateSupported(clock, rate);
}

ULONG CanUseRateForAsio(ClockManager* clock, ULONG rate)
{
    // Unlike CanUseRate, an attached ASIO client alone does not pin the rate: only WDM holds or a
    // non-zero status byte 6 do.
    if (WdmActive(clock)) {
        return rate == CurrentRateOf(clock) ? 1 : 0;
    }
    if (StatusByte6(clock) == 0) {
        return RateSupported(clock, rate);
    }
    return rate == CurrentRateOf(clock) ? 1 : 0;
}

ULONG SetRateForStart(ClockManager* clock, ULONG rate)
{
    PAGED_CODE();
    // The mark is 1 on every path except the panel's, and it reaches the wave set's RequestRate
    // through ApplyTakenRate.
    return ChangeRate(clock, rate, RateSupported(clock, rate), 1);
}

ULONG SetRateFromPanel(ClockManager* clock, ULONG rate)
{
    PAGED_CODE();
    return ChangeRate(clock, rate, CanUseRate(clock, rate), 0);
}

ULONG SetRateFromAsio(ClockManager* clock, ULONG rate)
{
    PAGED_CODE();
    return ChangeRate(clock, rate, CanUseRateForAsio(clock, rate), 1);
}

ULONG SetRateForStream(ClockManager* clock, ULONG rate)
{
    PAGED_CODE();
    return ChangeRate(clock, rate, CanUseRate(clock, rate), 1);
}

ULONG ResumeRate(ClockManager* clock)
{
    PAGED_CODE();
    ULONG pending = ClockField(&clock->pendingRate);
    // A rate the device took but the engine could not follow wins over the running rate, so the
    // resume applies it.
    ULONG rate = pending != 0 ? pending : CurrentRateOf(clock);
    if (!SetDeviceRate(clock, rate)) {
        return 0;
    }
    SetEngineRate(clock->engine, rate);
    return 1;
}

void ClockCheck(ClockManager* clock)
{
    PAGED_CODE();
    RefreshStatus(clock);
    ULONG deviceRate = ClockField(&clock->deviceRate);
    // When the engine follows the reported rate, a matching pendingRate is cleared and the change
    // goes out marked 1, as in FollowCurrentRate.
    if (SetEngineRate(clock->engine, deviceRate)) {
        ULONG mark = 0;
        if (deviceRate == ClockField(&clock->pendingRate)) {
            SetClockField(&clock->pendingRate, 0);
            mark = 1;
        }
        if (clock->waveSet != nullptr) {
            clock->waveSet->RequestRate(deviceRate, mark);
        }
        NotifyAsioRate(clock, deviceRate);
    }
    if (CurrentRateOf(clock) != deviceRate) {
        // The engine cannot follow now: it halts, and the restart sets the device back.
        HaltEngine(clock->engine);
    }
}

void FollowCurrentRate(ClockManager* clock)
{
    PAGED_CODE();
    ULONG rate = CurrentRateOf(clock);
    ULONG mark = 0;
    if (rate == ClockField(&clock->pendingRate)) {
        SetClockField(&clock->pendingRate, 0);
        mark = 1;
    }
    if (clock->waveSet != nullptr) {
        clock->waveSet->RequestRate(rate, mark);
    }
    NotifyAsioRate(clock, rate);
}

void NotifyAsioRate(ClockManager* clock, ULONG rate)
{
    // ASIO is told only when its session rate differs, so nothing is raised while the session
    // already runs at the rate.
    if (clock->asio != nullptr && clock->asio->SessionRate() != rate) {
        clock->asio->RaiseRateChanged();
    }
}
