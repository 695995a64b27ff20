// The device thread object: the four unit records, the stage event lists, the current unit, and
// the worker thread that waits on the units' notification events and tells the stage window.
// Everything but the wait and pendingMask belongs to the UI thread.
#pragma once

#include "DrvProp3/UnitRecord.h"
#include "Shared/ThreadBase.h"

#include <windows.h>

class CWnd;

class CCplDevTh : public CThreadBase
{
public:
    CCplDevTh();
    ~CCplDevTh();

    // Creates the events, starts the thread, reads the units and registers the present ones.
    // False (after Stop) when an event or the thread cannot be made.
    bool Init(CWnd* stage);
    // Unregisters, stops the thread and closes the events.
    void Stop();

    // UI thread: the stage's WM_UNIT_EVENT handler.
    void OnUnitEvents();
    void RefreshUnit(UnitRecord* record);
    void UnitGone(UnitRecord* record);
    // Every 17th stage tick: reads the absent units; true when one became present.
    bool Rescan();
    // Around a popup menu; answers the record's present as it was on entry.
    ULONG SetMonitoring(UnitRecord* record, ULONG on);

    // The record of currentUnit, or null.
    UnitRecord* CurrentRecord();

    CRITICAL_SECTION lock;
    BOOL lockReady = FALSE;
    ULONG pendingMask = 0;
    HANDLE events[1 + kUnitSlots] = {};
    CWnd* stageWindow = nullptr;
    ULONG monitoring = 1;
    CEvListEach stageLists[kEventCount];
    LONG currentUnit = -1;
    UnitRecord units[kUnitSlots];

protected:
    DWORD Run() override;

private:
    void RegisterUnit(UnitRecord* record);
    LONG LowestPresent() const;
    void FireLoss(UnitRecord* record);
    void CloseEvents();
};

// The unit events that each change bit fires, in order.
struct ChangeBitEvents
{
    int first;
    int second; // -1: none
};
extern const ChangeBitEvents kChangeBitEvents[21];
