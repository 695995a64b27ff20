// Polling and blinking of the two status displays.
#include "DrvProp3/StatusDisplays.h"

CDispDevStat::CDispDevStat()
{
    stageMask = EventBit(EV_UNIT_BOUND) | EventBit(EV_TICK);
}

void CDispDevStat::OnTick()
{
    // Each stage tick adds 30, so the poll runs on the 17th tick (17 × 30 = 510, the first sum at
    // or above 500), and the accumulator then restarts from 0.
    tickAccumulator += 30;
    if (tickAccumulator < 500) {
        return;
    }
    // The counter advances once per poll, so its low bit flips every 510 ms and drives every
    // blinking picture.
    ++blinkCounter;
    tickAccumulator = 0;
    int f = PollFrame();
    // Only a change of picture repaints, and only the display's own rect, without erasing.
    if (f != frame) {
        frame = f;
        if (owner != nullptr && owner->GetSafeHwnd() != nullptr) {
            owner->InvalidateRect(&rect, FALSE);
        }
    }
}

int CDispFreq::RateIndex(ULONG rate)
{
    switch (rate) {
    case 48000:
        return 1;
    case 96000:
        return 2;
    case 192000:
        return 3;
    default:
        return 0;
    }
}

int CDispFreq::PollFrame()
{
    const UnitPathEntry* entry = PathEntry();
    if (entry != nullptr) {
        // Two requests, each opening the path anew; a failed one counts as 44100.
        ClockStatusBlock status;
        ULONG current = UnitGetClockStatus(entry, &status) ? status.currentRate : kDefaultRate;
        ULONG reported = UnitGetClockStatus(entry, &status) ? status.reportedRate : kDefaultRate;
        mismatch = current != reported ? 1 : 0;
        // The warning is posted only when the current rate changes to 192000, not on every poll
        // while it stays there.
        if (current != shownRate) {
            shownRate = current;
            if (current == 192000 && owner != nullptr && owner->GetSafeHwnd() != nullptr) {
                owner->PostMessage(WM_RATE_WARNING, 0, 0);
            }
        }
    }
    int index = RateIndex(shownRate);
    int rows = clip != nullptr ? clip->rows : 0;
    if (mismatch && (blinkCounter & 1)) {
        // With a clip of 8 rows at 96000 and a mismatch, frame 6 shows on odd counts and frame 2
        // on even ones.
        return rows / 2 + index; // the alternate picture
    }
    return index;
}

int CDispClk::PollFrame()
{
    const UnitPathEntry* entry = PathEntry();
    ClockStatusBlock status;
    // Without an entry or an answer, the clock display shows frame 0.
    if (entry == nullptr || !UnitGetClockStatus(entry, &status)) {
        return 0;
    }
    int rows = clip != nullptr ? clip->rows : 0;
    // statusByte7 gives bit 1 and statusByte6 gives bit 0: 7=1 and 6=0 give 2, both 1 give 3; any
    // other sum shows frame 0.
    switch ((2 * status.statusByte7) | status.statusByte6) {
    case 1: // external clock, unlocked: blinks
        return (blinkCounter & 1) ? 1 : rows / 2 + 1;
    case 2:
        return 2;
    case 3:
        return 3;
    default:
        return 0;
    }
}
