// Registration of an ASIO client's events and streaming thread, the start and stop of a unit's
// session, the published position and the watcher that cleans up after a client whose
// streaming thread ends without unregistering.
#include "AsioSession.h"
#include "StreamEngine.h"
#include "AdapterObject.h"

namespace {

ULONG NowMs()
{
    return (ULONG)(KeQueryInterruptTime() / 10000);
}

// A client's event handle, referenced in the requestor's mode with the right to set it: the
// driver sets these events, so a handle that may only wait on one names none the driver takes.
PRKEVENT ReferenceEvent(ULONG64 handle, KPROCESSOR_MODE mode)
{
    if (handle == 0) {
        return nullptr;
    }
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)handle, EVENT_MODIFY_STATE,
                                                *ExEventObjectType, mode, &object, nullptr);
    return NT_SUCCESS(status) ? (PRKEVENT)object : nullptr;
}

AdapterObject* AdapterOf(AsioSession* session)
{
    return session->adapter;
}

void WaitAndRelease(PKTHREAD* thread)
{
    if (*thread != nullptr) {
        KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(*thread);
        *thread = nullptr;
    }
}

void LockWatcher(AsioSession* session)
{
    KeWaitForSingleObject(&session->watcherMutex, Executive, KernelMode, FALSE, nullptr);
}

void UnlockWatcher(AsioSession* session)
{
    KeSetEvent(&session->watcherMutex, IO_NO_INCREMENT, FALSE);
}

// Stops the watcher and waits for its thread; with the watcher mutex held.
void StopWatcher(AsioSession* session)
{
    if (session->watcherThread != nullptr) {
        KeSetEvent(&session->watcherStop, IO_NO_INCREMENT, FALSE);
        WaitAndRelease(&session->watcherThread);
    }
    InterlockedExchange(&session->watcherRunning, 0);
    if (session->clientThread != nullptr) {
        ObDereferenceObject(session->clientThread);
        session->clientThread = nullptr;
    }
}

// The thread a client names by its handle, referenced in the client's process; nullptr when the
// handle names no thread there. Handle values are per process: only the object tells which
// thread is meant.
PKTHREAD ReferenceClientThread(ULONG64 handle, ACCESS_MASK access)
{
    if (handle == 0) {
        return nullptr;
    }
    PVOID thread = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)handle, access, *PsThreadType, UserMode,
                                                &thread, nullptr);
    return NT_SUCCESS(status) ? (PKTHREAD)thread : nullptr;
}

// The period notification stopped: not armed, not all started, the period event forgotten (its
// reference released); with the client-state lock held.
void StopPeriodEventsLocked()
{
    ClientStateService(&g_AsioClients, CLIENTS_SET_PERIOD_ARMED, 0, 0, nullptr, 0);
    ClientStateService(&g_AsioClients, CLIENTS_SET_ALL_STARTED, 0, 0, nullptr, 0);
    ClientStateService(&g_AsioClients, CLIENTS_SET_PERIOD_EVENT, 0, 0, nullptr, 0);
}

// The unit event taken, by one of the teardown, the unregister and the watcher; only that one
// releases it and counts the unit out of the client's units (`*last`: it was the last one).
// With the client-state lock held.
PRKEVENT TakeUnitEvent(AsioSession* session, BOOLEAN* last)
{
    InterlockedExchange64((volatile LONG64*)&session->unitToken, 0);
    PRKEVENT event = (PRKEVENT)InterlockedExchangePointer((PVOID volatile*)&session->unitEvent, nullptr);
    *last = event != nullptr && InterlockedDecrement(&g_AsioClients.clientUnits) == 0;
    return event;
}

// Forgets the status event when `token` names it (another host may have registered its own
// since), and then clears the session info: that command takes the client-state lock itself,
// so it runs after the lock is released, never inside it. Registration values are never
// reused, so a value that names the status event names the registration it was made for.
void ForgetStatusEventNamed(ULONG64 token)
{
    KIRQL oldIrql = AcquireAsioClients();
    BOOLEAN named = token != 0 && token == g_AsioClients.statusToken;
    if (named) {
        ClientStateService(&g_AsioClients, CLIENTS_SET_STATUS_EVENT, 0, 0, nullptr, 0);
        g_AsioClients.statusToken = 0;
        g_AsioClients.statusFile = nullptr;
        g_AsioClients.statusProcess = nullptr;
    }
    ReleaseAsioClients(oldIrql);
    if (named) {
        ClientStateService(&g_AsioClients, CLIENTS_CLEAR_SESSION_INFO, 0, 0, nullptr, 0);
    }
}

// The session's client lets go of the unit: its unit event is taken (returned referenced, or
// nullptr when another path took it) and, with the client's last unit, the status event the
// client registered is forgotten as its unregister would. A client whose last unit went has no
// unit left to unregister its status event through, and a status event kept forever refuses
// every later host.
PRKEVENT ReleaseClientUnit(AsioSession* session)
{
    BOOLEAN last = FALSE;
    KIRQL oldIrql = AcquireAsioClients();
    PRKEVENT unitEvent = TakeUnitEvent(session, &last);
    ULONG64 clientToken = session->clientStatusToken;
    if (unitEvent != nullptr) {
        session->clientStatusToken = 0;
        session->unitFile = nullptr;
    }
    ReleaseAsioClients(oldIrql);
    if (last) {
        ForgetStatusEventNamed(clientToken);
    }
    return unitEvent;
}

// The period notification stopped when the session's client armed it; with the client-state
// lock taken here.
void StopClientPeriodEvents(AsioSession* session)
{
    KIRQL oldIrql = AcquireAsioClients();
    if (g_AsioClients.periodToken == session->clientStatusToken) {
        StopPeriodEventsLocked();
    }
    ReleaseAsioClients(oldIrql);
}

// What the watcher does when the client's thread ended: everything the client would have
// undone, on this unit and in the driver-wide state while it is still the client's. Another
// unit's watcher may have cleaned up after the same client first and the next host may have
// registered and started since: its status event, session info and period event stay. Runs with
// the unit's request gate held, so no request of the unit runs meanwhile.
void CleanUpAfterClient(AsioSession* session)
{
    StopRequest stop = {};
    AsioStop(session, &stop);
    StopClientPeriodEvents(session);
    UnmapSharedBuffer(session);
    ForgetStatusEventNamed(session->clientStatusToken);
    PRKEVENT unitEvent = ReleaseClientUnit(session);
    if (unitEvent != nullptr) {
        ObDereferenceObject(unitEvent);
    }
}

_Function_class_(KSTART_ROUTINE)
void WatcherEntry(PVOID context)
{
    AsioSession* session = static_cast<AsioSession*>(context);
    AdapterObject* adapter = AdapterOf(session);
    PVOID objects[2] = {session->clientThread, &session->watcherStop};
    NTSTATUS status =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (status == STATUS_WAIT_0) {
        // The client's thread ended. Take the unit's request gate, unless an unregister or the
        // unit's stop (which wait for this thread while they hold it) ends the watch first.
        PVOID gate[2] = {&adapter->requestGate, &session->watcherStop};
        status = KeWaitForMultipleObjects(2, gate, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (status == STATUS_WAIT_0) {
            CleanUpAfterClient(session);
            // Done before the gate opens: the next host's registration starts its own watcher.
            InterlockedExchange(&session->watcherRunning, 0);
            KeSetEvent(&adapter->requestGate, IO_NO_INCREMENT, FALSE);
        }
    }
    InterlockedExchange(&session->watcherRunning, 0);
    ReleaseAdapter(adapter);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Starts watching the client's thread; with the watcher mutex held. Fails only when the watcher
// cannot be created; a handle that names no thread of the caller is watched by nobody.
NTSTATUS StartWatcher(AsioSession* session, ULONG64 handle)
{
    // A watcher that ended by itself leaves its thread object behind.
    WaitAndRelease(&session->watcherThread);
    if (session->clientThread != nullptr) {
        ObDereferenceObject(session->clientThread);
        session->clientThread = nullptr;
    }
    PKTHREAD thread = ReferenceClientThread(handle, THREAD_ALL_ACCESS);
    if (thread == nullptr) {
        return STATUS_SUCCESS;
    }
    session->clientThread = thread;
    KeClearEvent(&session->watcherStop);
    AdapterAddRef(AdapterOf(session));
    InterlockedExchange(&session->watcherRunning, 1);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE threadHandle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                           WatcherEntry, session);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&session->watcherRunning, 0);
        ReleaseAdapter(AdapterOf(session));
        ObDereferenceObject(session->clientThread);
        session->clientThread = nullptr;
        return status;
    }
    PVOID watcher = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                              &watcher, nullptr))) {
        // It cannot be waited for: told to end now, it drops its own adapter reference.
        KeSetEvent(&session->watcherStop, IO_NO_INCREMENT, FALSE);
        watcher = nullptr;
    }
    ZwClose(threadHandle);
    session->watcherThread = (PKTHREAD)watcher;
    return STATUS_SUCCESS;
}

// Gives the node set its nodes: bank 1 in low-latency mode, else bank 0.
void FillNodeSet(AsioSession* session)
{
    for (ULONG bank = 0; bank < kNodeBanks; ++bank) {
        for (ULONG list = 0; list < kListsPerBank; ++list) {
            if (session->nodeSet.slots[bank][list] != nullptr) {
                return;
            }
        }
    }
    ClearNodeSet(&session->nodeSet);
    ULONG bank = (LONG)SettingsCommand(session->engine, SETTINGS_GET_LOW_LATENCY) > 0 ? 1 : 0;
    session->nodeBank = bank;
    for (ULONG j = 0; j < kPlaybackLists; ++j) {
        session->nodeSet.slots[bank][j] = &session->nodes[kAsioPlaybackNodeBase + j];
    }
    for (ULONG i = 0; i < kCaptureLists; ++i) {
        session->nodeSet.slots[bank][kPlaybackLists + i] = &session->nodes[i];
    }
}

void FillClientEntry(AsioSession* session, ClientTableEntry* entry)
{
    entry->ringService = RingPositionService;
    entry->ringContext = session;
    entry->stamp = &session->stamp;
    entry->stampLock = &session->stampLock;
    entry->syncDriverFrame = &session->syncDriverFrame;
    entry->syncFrameTime = &session->syncFrameTime;
    entry->state = &session->state;
    entry->countedDriverFrame = &session->countedDriverFrame;
    entry->countedFrameTime = &session->countedFrameTime;
}

// Session state 0 and the unit's accessor slot and client-table entry cleared; with the
// client-state lock held.
void Unpublish(AsioSession* session)
{
    InterlockedExchange(&session->state, kAsioDetached);
    if (session->unitIndex < kAsioClientSlots) {
        ClientStateService(&g_AsioClients, CLIENTS_SET_ACCESSOR, session->unitIndex, 0, nullptr, 0);
        RtlZeroMemory(&g_AsioClientTable[session->unitIndex], sizeof(ClientTableEntry));
    }
}

} // namespace

NTSTATUS AsioRegister(AsioSession* session, RegisterBlock* block, KPROCESSOR_MODE mode, PFILE_OBJECT file)
{
    PAGED_CODE();
    if (block->isMaster != 0) {
        KIRQL oldIrql = AcquireAsioClients();
        ULONG registered =
            ClientStateService(&g_AsioClients, CLIENTS_STATUS_EVENT_REGISTERED, 0, 0, nullptr, 0);
        ReleaseAsioClients(oldIrql);
        if (registered != 0) {
            // One host process drives the units: a second master is refused.
            return STATUS_INVALID_PARAMETER;
        }
        PRKEVENT status = ReferenceEvent(block->statusEvent, mode);
        if (status == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        oldIrql = AcquireAsioClients();
        if (ClientStateService(&g_AsioClients, CLIENTS_STATUS_EVENT_REGISTERED, 0, 0, nullptr, 0) != 0) {
            // Another unit's request registered a master meanwhile.
            ReleaseAsioClients(oldIrql);
            ObDereferenceObject(status);
            return STATUS_INVALID_PARAMETER;
        }
        ClientStateService(&g_AsioClients, CLIENTS_SET_STATUS_EVENT, 0, (ULONG_PTR)status, nullptr, 0);
        // What was raised before this client existed (a settings write of the panel, a rate
        // stored by another process) is not news to it: it reads the settings and rates itself.
        ClientStateService(&g_AsioClients, CLIENTS_TAKE_STATUS_FLAGS, 0, 0, nullptr, 0);
        g_AsioClients.statusToken = NewAsioToken();
        g_AsioClients.statusFile = file;
        g_AsioClients.statusProcess = PsGetCurrentProcess();
        block->statusToken = g_AsioClients.statusToken;
        ReleaseAsioClients(oldIrql);
    }
    // One client per unit, and a unit event that is the client's event. A refusal here undoes
    // this request's master registration: the failed request returns no token to name it by.
    PRKEVENT unitEvent = session->unitEvent == nullptr ? ReferenceEvent(block->unitEvent, mode) : nullptr;
    if (unitEvent == nullptr) {
        if (block->isMaster != 0) {
            ForgetStatusEventNamed(block->statusToken);
            block->statusToken = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    // Published under the client-state lock with the count, so the teardown (which takes it
    // under that lock) never takes an event not yet counted.
    KIRQL oldIrql = AcquireAsioClients();
    InterlockedIncrement(&g_AsioClients.clientUnits);
    session->clientStatusToken = g_AsioClients.statusToken;
    session->unitToken = NewAsioToken();
    session->unitFile = file;
    InterlockedExchangePointer((PVOID volatile*)&session->unitEvent, unitEvent);
    ReleaseAsioClients(oldIrql);
    block->unitToken = session->unitToken;
    LockWatcher(session);
    NTSTATUS watched = STATUS_SUCCESS;
    if (InterlockedCompareExchange(&session->watcherRunning, 0, 0) == 0 && block->clientThread != 0 &&
        session->adapter != nullptr) {
        watched = StartWatcher(session, block->clientThread);
    }
    UnlockWatcher(session);
    if (!NT_SUCCESS(watched)) {
        // Unwatched, a host that died would keep the master registration and lock every later
        // host out: the request fails whole, as a refusal does.
        AsioUnregister(session, block, file);
        return watched;
    }
    FillNodeSet(session);
    return STATUS_SUCCESS;
}

NTSTATUS AsioUnregister(AsioSession* session, RegisterBlock* block, PFILE_OBJECT file)
{
    PAGED_CODE();
    // A registration is ended only by its own: the unit's by the file that made it, the master's
    // by the process (a host whose master unit went carries it to another unit). A value that
    // names another's registration is refused and changes nothing.
    KIRQL oldIrql = AcquireAsioClients();
    BOOLEAN othersStatus = block->isMaster != 0 && block->statusToken != 0 &&
                           block->statusToken == g_AsioClients.statusToken &&
                           g_AsioClients.statusProcess != PsGetCurrentProcess();
    ReleaseAsioClients(oldIrql);
    BOOLEAN othersUnit =
        block->unitToken != 0 && block->unitToken == session->unitToken && session->unitFile != file;
    if (othersStatus || othersUnit) {
        return STATUS_ACCESS_DENIED;
    }
    if (block->isMaster != 0) {
        ForgetStatusEventNamed(block->statusToken);
        block->statusToken = 0;
    }
    // The watch ends only for the thread it watches, named by a handle of that thread's process.
    PKTHREAD named = ReferenceClientThread(block->clientThread, SYNCHRONIZE);
    LockWatcher(session);
    if (named != nullptr && session->clientThread == named) {
        StopWatcher(session);
    }
    UnlockWatcher(session);
    if (named != nullptr) {
        ObDereferenceObject(named);
    }
    if (block->unitToken != 0 && block->unitToken == (ULONG64)InterlockedCompareExchange64(
                                                         (volatile LONG64*)&session->unitToken, 0, 0)) {
        PRKEVENT unitEvent = ReleaseClientUnit(session);
        if (unitEvent != nullptr) {
            ObDereferenceObject(unitEvent);
        }
    }
    block->unitToken = 0;
    return STATUS_SUCCESS;
}

void AsioCleanupFile(AsioSession* session, PFILE_OBJECT file)
{
    PAGED_CODE();
    if (file == nullptr) {
        return;
    }
    if (session->unitFile == file) {
        // The client's streaming thread may live on: its watch ends with the registration.
        LockWatcher(session);
        StopWatcher(session);
        UnlockWatcher(session);
        StopRequest stop = {};
        AsioStop(session, &stop);
        StopClientPeriodEvents(session);
        PRKEVENT unitEvent = ReleaseClientUnit(session);
        if (unitEvent != nullptr) {
            ObDereferenceObject(unitEvent);
        }
    }
    if (session->mappingFile == file) {
        UnmapSharedBuffer(session);
    }
    KIRQL oldIrql = AcquireAsioClients();
    ULONG64 statusToken = g_AsioClients.statusFile == file ? g_AsioClients.statusToken : 0;
    ReleaseAsioClients(oldIrql);
    ForgetStatusEventNamed(statusToken);
}

NTSTATUS AsioStart(AsioSession* session, const StartRequest* request, KPROCESSOR_MODE mode)
{
    PAGED_CODE();
    session->llSyncState = kAsioSyncNone;
    if (request->armPeriodEvent == 0) {
        if (session->header == nullptr || session->nodeSet.attached != 0) {
            // No node may run on a ring that is not mapped, and a session attaches once.
            return STATUS_INVALID_PARAMETER;
        }
        FillNodeSet(session);
        InterlockedExchange(&session->state, kAsioAttached);
        StreamEngine* engine = session->engine;
        KIRQL oldIrql;
        engine->AcquireNodeSet();
        // The clock fields are set once, before the nodes can run: the rings move only in the
        // running state, which a clock sync reaches after the attach. (Set again after the attach,
        // the input ring's write side was advanced by the lead twice.)
        oldIrql = engine->AcquirePackets();
        SessionStart(session);
        engine->ReleasePackets(oldIrql);
        ULONG attached = EngineAttach(engine, &session->nodeSet, session->GetSessionRate());
        engine->ReleaseNodeSet();
        if (attached == 0) {
            InterlockedExchange(&session->state, kAsioDetached);
            return STATUS_INVALID_PARAMETER;
        }
        if (session->unitIndex < kAsioClientSlots) {
            ClientTableEntry* entry = &g_AsioClientTable[session->unitIndex];
            oldIrql = AcquireAsioClients();
            FillClientEntry(session, entry);
            ClientStateService(&g_AsioClients, CLIENTS_SET_ACCESSOR, session->unitIndex,
                               (ULONG_PTR)ClientAccessor, nullptr, (ULONG_PTR)entry);
            ReleaseAsioClients(oldIrql);
        }
        return STATUS_SUCCESS;
    }
    PRKEVENT event = ReferenceEvent(request->periodEvent, mode);
    if (event == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL oldIrql = AcquireAsioClients();
    ClientStateService(&g_AsioClients, CLIENTS_SET_ALL_STARTED, 0, 0, nullptr, 0);
    ClientStateService(&g_AsioClients, CLIENTS_SET_PERIOD_EVENT, 0, (ULONG_PTR)event, nullptr, 0);
    g_AsioClients.periodToken = session->clientStatusToken;
    ClientStateService(&g_AsioClients, CLIENTS_SET_PUBLISHED_STAMP, 0, 0, nullptr, NowMs());
    ClientStateService(&g_AsioClients, CLIENTS_SET_PERIOD_ARMED, 1, 0, nullptr, 0);
    ReleaseAsioClients(oldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS AsioStop(AsioSession* session, const StopRequest* request)
{
    PAGED_CODE();
    if (request->stopPeriodEvents == 0) {
        KIRQL oldIrql = AcquireAsioClients();
        Unpublish(session);
        ReleaseAsioClients(oldIrql);
        EngineDetachLocked(session->engine, &session->nodeSet);
    } else {
        KIRQL oldIrql = AcquireAsioClients();
        StopPeriodEventsLocked();
        ReleaseAsioClients(oldIrql);
    }
    session->llSyncState = kAsioSyncNone;
    return STATUS_SUCCESS;
}

void AsioGetPosition(PositionBlock* block)
{
    KIRQL oldIrql = AcquireAsioClients();
    KeAcquireSpinLockAtDpcLevel(&g_AsioClients.stampLock);
    PeriodStamp stamp = g_AsioClients.published;
    KeReleaseSpinLockFromDpcLevel(&g_AsioClients.stampLock);
    ReleaseAsioClients(oldIrql);
    block->periodIndex = stamp.index;
    block->periodTimeMs = stamp.timeMs + block->clientTimeMs - NowMs();
}

void AsioSessionTeardown(AsioSession* session)
{
    PAGED_CODE();
    if (session->engine == nullptr) {
        return;
    }
    // The unit's requests wait while the session goes and are refused after it, so that none
    // releases the mapping with the teardown, maps a block, attaches or registers after it.
    AdapterObject* adapter = AdapterOf(session);
    if (adapter != nullptr) {
        KeWaitForSingleObject(&adapter->requestGate, Executive, KernelMode, FALSE, nullptr);
    }
    InterlockedExchange(&session->closed, 1);
    LockWatcher(session);
    StopWatcher(session);
    UnlockWatcher(session);
    KIRQL oldIrql = AcquireAsioClients();
    Unpublish(session);
    ClientStateService(&g_AsioClients, CLIENTS_FORGET_PERIOD_EVENT_WHEN_IDLE, 0, 0, nullptr, 0);
    ReleaseAsioClients(oldIrql);
    UnmapSharedBuffer(session);
    // While other units hold the client, one of them unregisters its status event.
    PRKEVENT unitEvent = ReleaseClientUnit(session);
    session->clientStatusToken = 0;
    if (adapter != nullptr) {
        KeSetEvent(&adapter->requestGate, IO_NO_INCREMENT, FALSE);
    }
    if (unitEvent != nullptr) {
        // The client unmaps, unregisters and closes the unit.
        KeSetEvent(unitEvent, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(unitEvent);
    }
}
