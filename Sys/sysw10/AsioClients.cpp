// The driver-wide ASIO client state and its service, and the client table's accessor.
#include "AsioClients.h"

// The one client state. A static object starts zeroed, so its sessionRate is 0 until
// AsioClientsInitialize runs, and that zero is what marks the state as not yet built.
AsioClientState g_AsioClients;
ClientTableEntry g_AsioClientTable[kAsioClientSlots];

namespace {

// Replaces a referenced event, releasing the reference held on the old one.
// The slot takes the caller's reference on `event`; the replaced event's goes, even when it is
// the same event (a client that arms its period event twice holds one reference, not two).
void ReplaceEvent(PRKEVENT* slot, PRKEVENT event)
{
    PRKEVENT old = *slot;
    *slot = event;
    // Passing nullptr as `event` (as CLIENTS_FORGET_PERIOD_EVENT_WHEN_IDLE does) empties the slot
    // and drops the old reference.
    if (old != nullptr) {
        ObDereferenceObject(old);
    }
}

// Precondition: slot.function is non-null. Every caller tests that before calling.
ULONG SlotState(const AccessorSlot& slot)
{
    return slot.function(slot.entry, ACCESSOR_STATE);
}

BOOLEAN AnySlotInUse(AsioClientState* state)
{
    // Only the function pointer marks a slot as used. The entry is not looked at.
    for (const AccessorSlot& slot : state->slots) {
        if (slot.function != nullptr) {
            return TRUE;
        }
    }
    return FALSE;
}

// Every published session is in state 3 or higher.
BOOLEAN AllPublishedReady(AsioClientState* state)
{
    for (const AccessorSlot& slot : state->slots) {
        // The state is cast to LONG, so a negative state counts as not ready. With no slot in use
        // the loop finds nothing and returns TRUE. Example: states 3 and 4 give TRUE; any state 2
        // gives FALSE.
        if (slot.function != nullptr && (LONG)SlotState(slot) < 3) {
            return FALSE;
        }
    }
    return TRUE;
}

// Stores the stamp when every running session reports its index and the published one
// differs; sets the period event in every case.
void PublishStamp(AsioClientState* state, const PeriodStamp* stamp)
{
    // Only slots in state 4 vote. If no session is running, `same` stays TRUE and the stamp is
    // stored whenever its index differs.
    BOOLEAN same = TRUE;
    for (const AccessorSlot& slot : state->slots) {
        if (slot.function != nullptr && SlotState(slot) == 4 &&
            slot.function(slot.entry, ACCESSOR_STAMP_INDEX) != stamp->index) {
            same = FALSE;
        }
    }
    // The AtDpcLevel form needs the caller to be at DISPATCH_LEVEL already, which holding the
    // client-state lock provides.
    KeAcquireSpinLockAtDpcLevel(&state->stampLock);
    // Example: published index 5 and stamp index 6. If every running slot reports 6, the stamp is
    // stored. If one still reports 5, it is not stored, but the event below is still set.
    if (same && state->published.index != stamp->index) {
        state->published = *stamp;
    }
    KeReleaseSpinLockFromDpcLevel(&state->stampLock);
    if (state->periodEvent != nullptr) {
        KeSetEvent(state->periodEvent, IO_NO_INCREMENT, FALSE);
    }
}

void RaiseStatus(AsioClientState* state, ULONG bit)
{
    // Bits pile up until CLIENTS_TAKE_STATUS_FLAGS reads and clears them together.
    state->statusFlags |= bit;
    if (state->statusEvent != nullptr) {
        KeSetEvent(state->statusEvent, IO_NO_INCREMENT, FALSE);
    }
}

} // namespace

KIRQL AcquireAsioClients()
{
    // The IRQL from before the acquire is returned so that ReleaseAsioClients can restore it.
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_AsioClients.lock, &oldIrql);
    return oldIrql;
}

void ReleaseAsioClients(KIRQL oldIrql)
{
    KeReleaseSpinLock(&g_AsioClients.lock, oldIrql);
}

ULONG64 NewAsioToken()
{
    // AsioClientsInitialize zeroes lastToken, so the first value handed out is 1. That value is
    // non-zero, unlike the 0 that marks no registration.
    return ++g_AsioClients.lastToken;
}

ULONG ClientAccessor(ClientTableEntry* entry, ULONG command)
{
    // Each case reads through a pointer in `entry`, so the pointer for that command must be set.
    // Unknown commands return 0xFFFFFFFF.
    switch (command) {
    case ACCESSOR_STOPPED:
        return entry->ringService(entry->ringContext, 6, 0);
    case ACCESSOR_SYNC_FRAME:
        return *entry->syncDriverFrame;
    case ACCESSOR_SYNC_TIME:
        return *entry->syncFrameTime;
    case ACCESSOR_COUNTED_FRAME:
        return *entry->countedDriverFrame;
    case ACCESSOR_COUNTED_TIME:
        return *entry->countedFrameTime;
    case ACCESSOR_STAMP_INDEX: {
        // The owning unit's clock writes its stamp under its own lock, not the client-state lock.
        KIRQL oldIrql;
        KeAcquireSpinLock(entry->stampLock, &oldIrql);
        ULONG index = entry->stamp->index;
        KeReleaseSpinLock(entry->stampLock, oldIrql);
        return index;
    }
    case ACCESSOR_STATE:
        // Comparing with 0 and exchanging 0 never changes the value. It only reads it atomically.
        return (ULONG)InterlockedCompareExchange(entry->state, 0, 0);
    case ACCESSOR_CLIENT_PERIOD:
        return entry->ringService(entry->ringContext, 16, 0); // RING_GET_CLIENT_PERIOD
    default:
        return 0xFFFFFFFF;
    }
}

ULONG ClientStateService(AsioClientState* state, ULONG command, ULONG64 a, ULONG_PTR b, PVOID* out,
                         ULONG_PTR c)
{
    KIRQL oldIrql;
    // The parameters a, b, c and out mean different things for each command. `out` is written only
    // by the commands that return through it. Unknown commands return 0xFFFFFFFF.
    switch (command) {
    case CLIENTS_SET_ALL_STARTED_WHEN_READY:
        if (AllPublishedReady(state)) {
            state->allStarted = 1;
            return 1;
        }
        return 0;
    case CLIENTS_GET_PERIOD_ARMED:
        return state->periodArmed;
    case CLIENTS_GET_ALL_STARTED:
        return state->allStarted;
    case CLIENTS_STATUS_EVENT_REGISTERED:
        return state->statusEvent != nullptr ? 1 : 0;
    case CLIENTS_SET_SESSION_RATE:
        // `a` is truncated to ULONG before the compare. Example: with 44100 stored, 48000 is
        // stored and returns 1. Sending 48000 again returns 0.
        if (state->sessionRate == (ULONG)a) {
            return 0;
        }
        state->sessionRate = (ULONG)a;
        return 1;
    case CLIENTS_GET_START_FRAME_TIME:
        return state->startFrameTime;
    case CLIENTS_GET_SESSION_RATE:
        return state->sessionRate;
    case CLIENTS_TAKE_STATUS_FLAGS: {
        // Reading and clearing under the client-state lock means a bit raised by RaiseStatus
        // cannot fall between the read and the clear.
        ULONG flags = state->statusFlags;
        state->statusFlags = 0;
        return flags;
    }
    case CLIENTS_GET_PUBLISHED_STAMP:
        *out = &state->published;
        return 0;
    case CLIENTS_FIRST_RUNNING_SLOT:
        *out = nullptr;
        // The first slot in index order whose session is in state 4 wins. If there is none, `out`
        // stays nullptr.
        for (AccessorSlot& slot : state->slots) {
            if (slot.function != nullptr && SlotState(slot) == 4) {
                *out = &slot;
                break;
            }
        }
        return 0;
    case CLIENTS_GET_STATUS_EVENT:
        *out = state->statusEvent;
        return 0;
    case CLIENTS_GET_STATE:
        *out = state;
        return 0;
    case CLIENTS_SET_PERIOD_ARMED:
        // Like the other setters, this keeps only the low 32 bits of `a`.
        state->periodArmed = (ULONG)a;
        return 0;
    case CLIENTS_SET_ALL_STARTED:
        state->allStarted = (ULONG)a;
        return 0;
    case CLIENTS_SET_START_FRAME_TIME:
        state->startFrameTime = (ULONG)a;
        return 0;
    case CLIENTS_PUBLISH_STAMP:
        PublishStamp(state, (const PeriodStamp*)b);
        return 0;
    case CLIENTS_SET_PERIOD_EVENT:
        ReplaceEvent(&state->periodEvent, (PRKEVENT)b);
        return 0;
    case CLIENTS_SET_STATUS_EVENT:
        ReplaceEvent(&state->statusEvent, (PRKEVENT)b);
        return 0;
    case CLIENTS_FORGET_PERIOD_EVENT_WHEN_IDLE:
        if (!AnySlotInUse(state)) {
            ReplaceEvent(&state->periodEvent, nullptr);
        }
        return 0;
    case CLIENTS_CLEAR_PERIOD_INFO:
        // Unlike command 20, this leaves unitCount and sampleRate as they are.
        state->periodFrames = 0;
        RtlZeroMemory(&state->sizes, sizeof(state->sizes));
        return 0;
    case CLIENTS_CLEAR_SESSION_INFO:
        // This command takes the lock itself. A caller already holding it would spin on itself,
        // because spin locks do not nest.
        KeAcquireSpinLock(&state->lock, &oldIrql);
        state->unitCount = 0;
        state->sampleRate = 0;
        state->periodFrames = 0;
        RtlZeroMemory(&state->sizes, sizeof(state->sizes));
        KeReleaseSpinLock(&state->lock, oldIrql);
        return 0;
    case CLIENTS_RAISE_SETTINGS_CHANGED:
        RaiseStatus(state, kAsioStatusSettingsChanged);
        return 0;
    case CLIENTS_RAISE_RATE_CHANGED:
        RaiseStatus(state, kAsioStatusRateChanged);
        return 0;
    case CLIENTS_SET_PUBLISHED_STAMP:
        // The AtDpcLevel form again relies on the caller already holding the client-state lock.
        KeAcquireSpinLockAtDpcLevel(&state->stampLock);
        state->published.index = (ULONG)a;
        state->published.timeMs = (ULONG)c;
        KeReleaseSpinLockFromDpcLevel(&state->stampLock);
        return 0;
    case CLIENTS_SET_ACCESSOR:
        // A slot index out of range is ignored and still returns 0. Storing a nullptr function
        // frees the slot.
        if (a < kAsioClientSlots) {
            state->slots[a].function = (CLIENT_ACCESSOR)b;
            state->slots[a].entry = (ClientTableEntry*)c;
        }
        return 0;
    case CLIENTS_STORE_SESSION_INFO: {
        const SessionInfoBlock* info = (const SessionInfoBlock*)b;
        KeAcquireSpinLock(&state->lock, &oldIrql);
        // Only unitCount and sampleRate are stored here. periodFrames and sizes come from command
        // 27.
        state->unitCount = info->unitCount;
        state->sampleRate = info->sampleRate;
        KeReleaseSpinLock(&state->lock, oldIrql);
        return 0;
    }
    case CLIENTS_FILL_SESSION_INFO: {
        SessionInfoBlock* info = (SessionInfoBlock*)b;
        KeAcquireSpinLock(&state->lock, &oldIrql);
        info->unitCount = state->unitCount;
        info->sampleRate = state->sampleRate;
        info->periodFrames = state->periodFrames;
        info->sizes = state->sizes;
        KeReleaseSpinLock(&state->lock, oldIrql);
        return 0;
    }
    case CLIENTS_STORE_PERIOD_INFO:
        KeAcquireSpinLock(&state->lock, &oldIrql);
        state->periodFrames = (ULONG)a;
        state->sizes = *(const BufferSizeBlock*)b;
        KeReleaseSpinLock(&state->lock, oldIrql);
        return 0;
    default:
        return 0xFFFFFFFF;
    }
}

void AsioClientsInitialize()
{
    PAGED_CODE();
    // sessionRate is 0 only before the first build or after AsioClientsRelease. That is what lets
    // a second call return early and a later call build again.
    if (g_AsioClients.sessionRate != 0) {
        return; // built already
    }
    // The whole state is zeroed before the locks are initialized. Initializing them first would
    // have their setup wiped by the zeroing.
    RtlZeroMemory(&g_AsioClients, sizeof(g_AsioClients));
    RtlZeroMemory(g_AsioClientTable, sizeof(g_AsioClientTable));
    KeInitializeSpinLock(&g_AsioClients.lock);
    KeInitializeSpinLock(&g_AsioClients.stampLock);
    g_AsioClients.sessionRate = kAsioDefaultRate;
}

void AsioClientsRelease()
{
    PAGED_CODE();
    // The events are taken out of the state under the lock, but their references are dropped only
    // after it is released. This keeps the object release out of the spin-lock hold.
    KIRQL oldIrql = AcquireAsioClients();
    PRKEVENT periodEvent = g_AsioClients.periodEvent;
    PRKEVENT statusEvent = g_AsioClients.statusEvent;
    g_AsioClients.periodEvent = nullptr;
    g_AsioClients.statusEvent = nullptr;
    RtlZeroMemory(g_AsioClients.slots, sizeof(g_AsioClients.slots));
    ReleaseAsioClients(oldIrql);
    if (periodEvent != nullptr) {
        ObDereferenceObject(periodEvent);
    }
    if (statusEvent != nullptr) {
        ObDereferenceObject(statusEvent);
    }
    // The slots were already cleared under the lock, so no slot still points at these entries
    // while they are zeroed.
    RtlZeroMemory(g_AsioClientTable, sizeof(g_AsioClientTable));
    // Resetting sessionRate to 0 marks the state as unbuilt, so the next AsioClientsInitialize
    // builds it again.
    g_AsioClients.sessionRate = 0;
}
