// The sample-rate and clock status displays: display objects bound to the current unit that
// poll IOCTL_CLOCK_GET_STATUS every 17th stage tick (510 ms) and blink at that rate.
#pragma once

#include "DrvProp3/DisplayObjects.h"

class CDispDevStat : public CDispStatEv
{
public:
    CDispDevStat();

    BOOL Create() override { return TRUE; }
    // Leaves the event lists.
    void Release() override { LeaveAll(); }
    int QueryState() override { return PollFrame(); }
    // Asks the driver and answers the frame to show.
    virtual int PollFrame() = 0;
    virtual BOOL IsShown() { return TRUE; }
    virtual void DeviceHook() {}

    void OnTick() override;
    void OnUnitBound() override { RebindToCurrentUnit(); }

    LONG tickAccumulator = 0;
    ULONG blinkCounter = 0;

protected:
    const UnitPathEntry* PathEntry() const { return PathEntryOf(unitPaths, unit); }
};

class CDispFreq : public CDispDevStat
{
public:
    int PollFrame() override;
    // The picture of a rate: 48000 -> 1, 96000 -> 2, 192000 -> 3, any other rate (44100, 88200,
    // 176400 among them) -> 0.
    static int RateIndex(ULONG rate);

    ULONG shownRate = kDefaultRate;
    ULONG mismatch = 0;
};

class CDispClk : public CDispDevStat
{
public:
    int PollFrame() override;
};
