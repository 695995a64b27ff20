// The settings service's commands: timing values of the active buffer-size index, the count
// of streams that hold the settings, and the per-unit slots.
#include "SettingsService.h"

namespace {

// The active buffer-size index and low-latency switch, read under the settings lock since a
// request of another unit may be copying the active block.
struct ActiveChoice
{
    ULONG index;
    ULONG lowLatency;
};

ActiveChoice ReadActiveChoice(GlobalSettings* settings)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    ActiveChoice choice = {BufSizeIndex(settings->active.bufSize2), settings->active.asioLL2};
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    return choice;
}

// A copy of the timing row of a rate, taken under the settings lock since a unit's start may be
// rewriting the rows. False when the rate has no row.
bool ReadRateRow(GlobalSettings* settings, ULONG64 rate, RateTimingRow* copy)
{
    if (rate > 0xFFFFFFFFull) {
        return false;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    const RateTimingRow* row = FindRateRow(&settings->timing, (ULONG)rate);
    if (row != nullptr) {
        *copy = *row;
    }
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    return row != nullptr;
}

// trunc((negSamplesPerMs x tenths + 5) / 10): minus the samples of tenths / 10 ms.
LONG64 RowMsOffset(const RateTimingRow& row, LONG64 tenths)
{
    return ((LONG64)row.negSamplesPerMs * tenths + 5) / 10;
}

LONG64 RowLatency(GlobalSettings* settings, ULONG64 rate, LONG64 tenths)
{
    RateTimingRow row;
    if (!ReadRateRow(settings, rate, &row)) {
        return 0;
    }
    return (LONG64)row.extraSamples - RowMsOffset(row, tenths);
}

LONG64 Max(LONG64 x, LONG64 y)
{
    return (ULONG)x >= (ULONG)y ? x : y; // compared as unsigned 32-bit values
}

// The input and output leads of an ASIO ring with periods of n frames at rate r, in normal
// mode; n is the low 32 bits of the argument. Answers 0 when nothing can be computed.
LONG64 StreamLatencyPair(GlobalSettings* settings, ULONG64 periodFrames, ULONG rate, PULONG out1, PULONG out2)
{
    ULONG frames = (ULONG)periodFrames;
    if (frames == 0 || rate == 0) {
        // The formulas below divide by the frame count.
        return 0;
    }
    ULONG index = ReadActiveChoice(settings).index;
    LONG64 n = (LONG64)frames;
    // The frames of one USB transfer.
    LONG64 c = (LONG64)((ULONG)(rate * (ULONG)settings->timing.PeriodMsTable[index]) / 1000);
    LONG64 pad = settings->timing.LatencyPadFlagTable[index] == 1 ? (LONG64)((ULONG)(rate * 11) / 44100) : 0;
    if (c < 2) {
        // Fewer than two frames per transfer: the formulas below would divide by c - 1 = 0.
        return 0;
    }
    LONG64 inputLead;
    LONG64 outputLead;
    if (n < c) {
        inputLead = n * ((c + n) / n) - c + 1;
        outputLead = 2 * c + 2 - n * ((c + 1) / n) + pad;
    } else {
        double ratio = (double)n / (double)(c - 1);
        double fraction = ratio - (double)(n / (c - 1));
        LONG64 x = (LONG64)(fraction * (double)(c + 1) + 1.0 + (double)(n - c + 1));
        if (n > c) {
            LONG64 e = 0;
            inputLead = x;
            if ((ULONG)x >= (ULONG)n) {
                e = x - n + 1;
                inputLead = n - e;
            }
            outputLead = (c + 1) * ((n - 2 + c) / (c - 1)) - n + pad + 1 + c + e;
        } else {
            LONG64 h = n * ((c + n) / n) - c + 1;
            inputLead = Max(h, x);
            outputLead =
                pad + Max(2 * c + 2 - n * ((c + 1) / n), c + (c + 1) * ((n + c - 2) / (c - 1)) - n + 1);
            if ((ULONG)inputLead >= (ULONG)n) {
                LONG64 e = inputLead - n + 1;
                inputLead = n - e;
                outputLead += e;
            }
        }
    }
    if (out1 != nullptr) {
        *out1 = (ULONG)inputLead;
    }
    if (out2 != nullptr) {
        *out2 = (ULONG)outputLead;
    }
    return 1;
}

LONG64 LowLatencyLeads(GlobalSettings* settings, ULONG rate, PULONG out1, PULONG out2)
{
    if (out1 != nullptr) {
        *out1 = 0;
    }
    if (out2 != nullptr) {
        *out2 = 0;
    }
    int line = LowLatencyRateLine(rate);
    if (line < 0) {
        return 0;
    }
    if (out2 != nullptr) {
        *out2 = (ULONG)settings->timing.LowLatencyOutputLatencyTable[line][ReadActiveChoice(settings).index];
    }
    return 1;
}

void AttachClient(GlobalSettings* settings, PRKEVENT event, ULONG unit, bool withEvent)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    if (withEvent) {
        settings->eventClientCount += 1;
        if (unit < kSlotBankSize) {
            settings->pendingEvents[unit] = event;
        }
    }
    settings->clientCount += 1;
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
}

void DetachClient(GlobalSettings* settings, ULONG unit, bool withEvent)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    settings->clientCount -= 1;
    if (withEvent) {
        settings->eventClientCount -= 1;
        if (unit < kSlotBankSize) {
            settings->pendingEvents[unit] = nullptr;
        }
    }
    if (settings->clientCount != 0 && settings->clientCount == settings->eventClientCount &&
        (SettingsPendingBits(&settings->active, &settings->requested) & kSettingsPendingStream) != 0) {
        // Only event clients hold the settings now: ask each, of whichever unit, to release them.
        for (PRKEVENT& event : settings->pendingEvents) {
            if (event != nullptr) {
                KeSetEvent(event, 0, FALSE);
                event = nullptr;
            }
        }
    }
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    // The last leaver makes the waiting settings active.
    SettingsApplyWhenIdle(settings);
}

LONG64 FindRunningUnit(GlobalSettings* settings, ULONG unit)
{
    LONG64 best = -1;
    LONG bestState = 0;
    for (ULONG i = 0; i < kSlotBankSize; ++i) {
        const SettingsSlot& slot = settings->slots[i];
        if (slot.active == 0 || i == unit) {
            continue;
        }
        if (slot.streamState == kStreamStateMax) {
            return i;
        }
        if (best < 0 || slot.streamState > bestState) {
            best = i;
            bestState = slot.streamState;
        }
    }
    return best;
}

// Commands 10 to 27 and 35, under the slot lock; unit is below 8.
LONG64 SlotCommand(GlobalSettings* settings, ULONG command, ULONG unit, ULONG b)
{
    SettingsSlot* capture = &settings->slots[unit];
    SettingsSlot* playback = &settings->slots[unit + kSlotBankSize];
    switch (command) {
    case SETTINGS_FREE_UNIT_SLOTS:
        SettingsSlotFree(capture);
        SettingsSlotFree(playback);
        return 0;
    case SETTINGS_FIND_RUNNING_UNIT:
        return FindRunningUnit(settings, unit);
    case SETTINGS_JOIN_RUNNING_UNIT:
        capture->active = 1;
        return FindRunningUnit(settings, unit);
    case SETTINGS_GET_CAPTURE_ACTIVE:
        return capture->active;
    case SETTINGS_SET_CAPTURE_ACTIVE:
        capture->active = 1;
        return 0;
    case SETTINGS_FREE_CAPTURE_SLOT:
        SettingsSlotFree(capture);
        return 0;
    case SETTINGS_SET_STREAM_STATE:
        capture->streamState = (LONG)b > kStreamStateMax ? kStreamStateMax : (LONG)b;
        return 0;
    case SETTINGS_GET_STREAM_STATE:
        return capture->streamState;
    case SETTINGS_SET_CAPTURE_LAST_FRAME:
        capture->lastFrame = b;
        return 0;
    case SETTINGS_GET_CAPTURE_LAST_FRAME:
        return capture->lastFrame;
    case SETTINGS_SET_CAPTURE_REF_FRAME:
        capture->refFrame = b;
        return 0;
    case SETTINGS_GET_CAPTURE_REF_FRAME:
        return capture->refFrame;
    case SETTINGS_GET_PLAYBACK_ACTIVE:
        return playback->active;
    case SETTINGS_SET_PLAYBACK_ACTIVE:
        playback->active = 1;
        return 0;
    case SETTINGS_FREE_PLAYBACK_SLOT:
        SettingsSlotFree(playback);
        return 0;
    case SETTINGS_SET_PLAYBACK_LAST_FRAME:
        playback->lastFrame = b;
        return 0;
    case SETTINGS_GET_PLAYBACK_LAST_FRAME:
        return playback->lastFrame;
    case SETTINGS_SET_PLAYBACK_REF_FRAME:
        playback->refFrame = b;
        return 0;
    case SETTINGS_GET_PLAYBACK_REF_FRAME:
        return playback->refFrame;
    default:
        return -1;
    }
}

} // namespace

LONG64 SettingsService(PVOID context, ULONG command, ULONG64 a, ULONG b, PULONG out1, PULONG out2)
{
    GlobalSettings* settings = (GlobalSettings*)context;
    if (settings == nullptr) {
        // A unit bound while the driver had no settings: no command is served.
        return -1;
    }
    const RateTimingTables& timing = settings->timing;

    if ((command >= SETTINGS_FREE_UNIT_SLOTS && command <= SETTINGS_GET_PLAYBACK_REF_FRAME) ||
        command == SETTINGS_JOIN_RUNNING_UNIT) {
        if (a >= kSlotBankSize) {
            // No such unit. A stream state or a running unit of none is -1; all else answers 0.
            return command == SETTINGS_GET_STREAM_STATE || command == SETTINGS_FIND_RUNNING_UNIT ||
                           command == SETTINGS_JOIN_RUNNING_UNIT
                       ? -1
                       : 0;
        }
        KIRQL oldIrql;
        KeAcquireSpinLock(&settings->slotLock, &oldIrql);
        LONG64 result = SlotCommand(settings, command, (ULONG)a, b);
        KeReleaseSpinLock(&settings->slotLock, oldIrql);
        return result;
    }

    switch (command) {
    case SETTINGS_ROW_LATENCY:
        return RowLatency(settings, a, 24);
    case SETTINGS_QUEUE_LATENCY: {
        ULONG index = ReadActiveChoice(settings).index;
        ULONG samples =
            ((ULONG)a * (ULONG)timing.PeriodMsTable[index] * (ULONG)timing.PeriodCountTable[index] + 500) /
            1000;
        RateTimingRow row;
        return (LONG64)samples + (ReadRateRow(settings, a, &row) ? RowMsOffset(row, 24) : 0);
    }
    case SETTINGS_STREAM_LATENCY_PAIR:
        return StreamLatencyPair(settings, a, b, out1, out2);
    case SETTINGS_QUEUE_MS: {
        ULONG index = ReadActiveChoice(settings).index;
        return (LONG64)timing.PeriodMsTable[index] * timing.PeriodCountTable[index];
    }
    case SETTINGS_PERIOD_MS:
        return timing.PeriodMsTable[ReadActiveChoice(settings).index];
    case SETTINGS_PERIOD_COUNT:
        return timing.PeriodCountTable[ReadActiveChoice(settings).index];
    case SETTINGS_ATTACH_CLIENT:
        AttachClient(settings, nullptr, 0, false);
        return 0;
    case SETTINGS_DETACH_CLIENT:
        DetachClient(settings, 0, false);
        return 0;
    case SETTINGS_ATTACH_EVENT_CLIENT:
        AttachClient(settings, (PRKEVENT)(ULONG_PTR)a, b, true);
        return 0;
    case SETTINGS_DETACH_EVENT_CLIENT:
        DetachClient(settings, b, true);
        return 0;
    case SETTINGS_GET_LOW_LATENCY:
        return ReadActiveChoice(settings).lowLatency;
    case SETTINGS_ROW_LATENCY_HALF:
        return RowLatency(settings, a, 12);
    case SETTINGS_HALF_OFFSET: {
        RateTimingRow row;
        return ReadRateRow(settings, a, &row) ? RowMsOffset(row, 12) : 0;
    }
    case SETTINGS_LOW_LATENCY_LEADS:
        return LowLatencyLeads(settings, b, out1, out2);
    case SETTINGS_LL_QUEUE_MS: {
        ULONG index = ReadActiveChoice(settings).index;
        return (LONG64)timing.LowLatencyPeriodMsTable[index] * timing.LowLatencyPeriodCountTable[index];
    }
    case SETTINGS_LL_PERIOD_MS:
        return timing.LowLatencyPeriodMsTable[ReadActiveChoice(settings).index];
    case SETTINGS_LL_PERIOD_COUNT:
        return timing.LowLatencyPeriodCountTable[ReadActiveChoice(settings).index];
    default:
        return -1;
    }
}
