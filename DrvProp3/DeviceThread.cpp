// The device thread and the UI thread's handling of the units' signals.
#include "DrvProp3/DeviceThread.h"

#include <afxwin.h>

// Indexed by change bit 0 to 20; for each set bit RefreshUnit fires first, then second when it is
// not -1, so bits 0 and 2 each also fire EV_STATE_LOADED after their own event.
const ChangeBitEvents kChangeBitEvents[21] = {
    {EV_CHANGE_BIT0, EV_STATE_LOADED}, // 0
    {EV_CHANGE_BIT1, -1},              // 1
    {EV_ALL_PARAMS, EV_STATE_LOADED},  // 2: CHANGE_DUMP
    {EV_LEVELS, -1},                   // 3: CHANGE_LEVELS
    {EV_CHANGE_BIT4, -1},              // 4
    {EV_CHANGE_BIT5, -1},              // 5
    {EV_SYSTEM, -1},                   // 6: CHANGE_SYSTEM
    {EV_DIGITAL_OUT, -1},              // 7: CHANGE_DIGITAL_OUT
    {EV_CHANGE_BIT8, -1},              // 8
    {EV_PREAMP, -1},                   // 9: CHANGE_PREAMP
    {EV_COMP, -1},                     // 10: CHANGE_COMP
    {EV_CHANGE_BIT11, -1},             // 11
    {EV_CHANGE_BIT12, -1},             // 12
    {EV_CHANGE_BIT13, -1},             // 13
    {EV_CHANGE_BIT14, -1},             // 14
    {EV_CHANGE_BIT15, -1},             // 15
    {EV_CHANGE_BIT16, -1},             // 16
    {EV_CHANGE_BIT17, -1},             // 17
    {EV_MIX_LEVEL, -1},                // 18: CHANGE_MIXER
    {EV_CHANGE_BIT19, -1},             // 19
    {EV_REFRESH_ALL, -1},              // 20
};

CCplDevTh::CCplDevTh()
{
    // Each slot gets its own index, the device path built from that index, and a pointer back to
    // this object.
    for (ULONG i = 0; i < kUnitSlots; ++i) {
        units[i].index = i;
        BuildDevicePath(i, units[i].devicePath);
        units[i].owner = this;
    }
}

CCplDevTh::~CCplDevTh()
{
    // Stop clears lockReady and nulls the events, so after a Stop this deletes nothing a second
    // time.
    if (lockReady) {
        DeleteCriticalSection(&lock);
        lockReady = FALSE;
    }
    CloseEvents();
}

void CCplDevTh::CloseEvents()
{
    // Each closed handle is set to null, so later calls from Stop, a failed Init or the destructor
    // skip it.
    for (HANDLE& event : events) {
        if (event != nullptr) {
            CloseHandle(event);
            event = nullptr;
        }
    }
}

bool CCplDevTh::Init(CWnd* stage)
{
    stageWindow = stage;
    // The lock exists before the thread starts because Run enters it on every unit signal.
    InitializeCriticalSection(&lock);
    lockReady = TRUE;
    for (HANDLE& event : events) {
        // Auto-reset and unsignalled: events[0] ends Run, and events[i + 1] belongs to unit slot
        // i; each SetEvent wakes one wait.
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            // Closing first nulls events[0], so the Stop below sets no event, waits for no thread
            // and only deletes the lock.
            CloseEvents();
            currentUnit = -1;
            Stop();
            return false;
        }
    }
    if (!Start()) {
        Stop();
        return false;
    }
    currentUnit = -1;
    for (UnitRecord& record : units) {
        // pathSlot starts equal to the slot's own index.
        record.present = UnitReadState(&record) ? 1 : 0;
        record.pathSlot = record.index;
    }
    // The lowest present slot becomes current, or -1 when no unit answered.
    currentUnit = LowestPresent();
    for (UnitRecord& record : units) {
        if (record.present) {
            // Registration comes after Start so that the thread is already waiting on the events
            // that the driver will signal.
            RegisterUnit(&record);
        }
    }
    return true;
}

void CCplDevTh::RegisterUnit(UnitRecord* record)
{
    DeviceParamRequest reply = {};
    // Slot i's event is events[i + 1], the same mapping Run undoes with result - 1.
    HANDLE event = events[record->index + 1];
    // Zero means not registered; Stop then sends no unregister for this slot.
    record->registration = 0;
    // The reply's object is the registration value only when the driver took the registration
    // (result 1); a refusal leaves the event handle there, which names nothing of the driver's.
    if (UnitParam(record->devicePath, PARAM_REGISTER_EVENT, 0, 0, 0, 0,
                  static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(event)), &reply) &&
        reply.result != 0) {
        record->registration = reply.object;
        return;
    }
    // Without a registration no change is signalled: the page shows the state read now.
    UnitReadState(record);
}

void CCplDevTh::Stop()
{
    // Registrations are withdrawn while the thread still runs, before the stop event ends it.
    for (UnitRecord& record : units) {
        if (record.present && record.registration != 0) {
            UnitParam(record.devicePath, PARAM_UNREGISTER_EVENT, 0, 0, 0, 0, record.registration);
            record.registration = 0;
        }
    }
    // The thread only touches the lock while it runs; it is ended before the lock goes.
    if (events[0] != nullptr) {
        // Run returns when it sees index 0.
        SetEvent(events[0]);
    }
    if (threadHandle != nullptr) {
        // The wait ensures Run has left the lock for good before it is deleted below.
        WaitForSingleObject(threadHandle, INFINITE);
        CloseHandle(threadHandle);
    }
    threadHandle = nullptr;
    threadId = 0;
    if (lockReady) {
        DeleteCriticalSection(&lock);
        lockReady = FALSE;
    }
    CloseEvents();
}

DWORD CCplDevTh::Run()
{
    for (;;) {
        // With bWaitAll FALSE the lowest signalled index is reported, so the stop event wins over
        // unit events signalled at the same moment.
        DWORD result = WaitForMultipleObjects(1 + kUnitSlots, events, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            return 1;
        }
        // Example: WAIT_OBJECT_0 + 3 is events[3], unit slot 2, bit 1 << 2 = 4. Any other result
        // is ignored and the wait repeats.
        if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + kUnitSlots) {
            ULONG bit = 1u << (result - WAIT_OBJECT_0 - 1);
            EnterCriticalSection(&lock);
            ULONG old = pendingMask;
            pendingMask |= bit;
            LeaveCriticalSection(&lock);
            // Only the change from nothing pending posts: one message serves every unit
            // signalled before the UI thread takes the mask.
            if (old == 0 && stageWindow != nullptr) {
                ::PostMessageW(stageWindow->GetSafeHwnd(), WM_UNIT_EVENT, 0, 0);
            }
        }
    }
}

void CCplDevTh::OnUnitEvents()
{
    // Taking and clearing under the lock means a signal arriving after this sees pendingMask 0 and
    // posts a new message.
    EnterCriticalSection(&lock);
    ULONG taken = pendingMask;
    pendingMask = 0;
    LeaveCriticalSection(&lock);
    // Units are refreshed in ascending slot order.
    for (ULONG i = 0; i < kUnitSlots; ++i) {
        if (taken & (1u << i)) {
            RefreshUnit(&units[i]);
        }
    }
}

void CCplDevTh::RefreshUnit(UnitRecord* record)
{
    // The exclusive open tests that the device is still there; a failed open or a failed read
    // counts the unit as gone.
    HANDLE probe =
        CreateFileW(record->devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        UnitGone(record);
        return;
    }
    CloseHandle(probe);
    if (!UnitReadState(record)) {
        UnitGone(record);
        return;
    }
    ULONG changes = record->state.changeFlags;
    // The flags are cleared before firing, so handlers see no stale changes. Example: changeFlags
    // 0x5 fires EV_CHANGE_BIT0, EV_STATE_LOADED, EV_ALL_PARAMS, EV_STATE_LOADED. Bits above 20 are
    // dropped.
    record->state.changeFlags = 0;
    for (int bit = 0; bit < 21; ++bit) {
        if (changes & (1u << bit)) {
            FireEvent(record->eventLists, kChangeBitEvents[bit].first);
            if (kChangeBitEvents[bit].second >= 0) {
                FireEvent(record->eventLists, kChangeBitEvents[bit].second);
            }
        }
    }
}

LONG CCplDevTh::LowestPresent() const
{
    for (ULONG i = 0; i < kUnitSlots; ++i) {
        if (units[i].present) {
            return static_cast<LONG>(i);
        }
    }
    return -1;
}

void CCplDevTh::FireLoss(UnitRecord* record)
{
    // The current unit moves to the lowest present slot (-1 when none), and current-changed fires
    // before list-changed.
    if (static_cast<LONG>(record->index) == currentUnit) {
        currentUnit = LowestPresent();
        FireEvent(stageLists, EV_CURRENT_UNIT_CHANGED);
        FireEvent(stageLists, EV_UNIT_LIST_CHANGED);
    } else {
        FireEvent(stageLists, EV_UNIT_LIST_CHANGED);
    }
}

void CCplDevTh::UnitGone(UnitRecord* record)
{
    // The driver forgets the registration itself when the unit stops.
    record->present = 0;
    record->registration = 0;
    // While monitoring is off, the unit is only marked absent; no event fires.
    if (monitoring == 0) {
        return; // SetMonitoring catches up
    }
    FireLoss(record);
}

bool CCplDevTh::Rescan()
{
    // While monitoring is off, nothing is probed.
    if (monitoring == 0) {
        return false;
    }
    bool found = false;
    for (UnitRecord& record : units) {
        // Only absent slots are read, and each one that answers is registered at once.
        if (!record.present) {
            record.present = UnitReadState(&record) ? 1 : 0;
            if (record.present) {
                RegisterUnit(&record);
                found = true;
            }
        }
    }
    if (!found) {
        return false;
    }
    FireEvent(stageLists, EV_UNIT_LIST_CHANGED);
    // The current unit is chosen only when there was none; an existing choice stays.
    if (currentUnit == -1) {
        currentUnit = LowestPresent();
        FireEvent(stageLists, EV_CURRENT_UNIT_CHANGED);
    }
    return true;
}

ULONG CCplDevTh::SetMonitoring(UnitRecord* record, ULONG on)
{
    // Read before anything changes; a null record answers 0.
    ULONG wasPresent = record != nullptr ? record->present : 0;
    monitoring = on;
    if (on == 0) {
        return wasPresent;
    }
    // Turning monitoring on fires a loss for every absent slot, not only for those lost while it
    // was off, so EV_UNIT_LIST_CHANGED can fire several times.
    for (UnitRecord& each : units) {
        if (!each.present) {
            FireLoss(&each);
        }
    }
    return wasPresent;
}

UnitRecord* CCplDevTh::CurrentRecord()
{
    // -1 and any value past the last slot both give null.
    if (currentUnit < 0 || currentUnit >= kUnitSlots) {
        return nullptr;
    }
    return &units[currentUnit];
}
