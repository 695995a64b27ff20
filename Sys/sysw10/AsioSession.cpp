// The ASIO session's set-up and teardown, and what the engine, the clock manager and the nodes
// ask of it.
#include "AsioSession.h"
#include "StreamEngine.h"

// Puts every field at its empty value, sets up the watcher's events, binds each node to this
// session with zero settings and clears the unit's client-table entry.
void AsioSessionInit(AsioSession* session, StreamEngine* engine, ULONG unitIndex)
{
    PAGED_CODE();
    session->engine = engine;
    // Set by the unit's start once the engine is set up.
    session->adapter = nullptr;
    session->closed = 0;
    session->unitIndex = unitIndex;
    session->state = kAsioDetached;
    session->llSyncState = kAsioSyncNone;
    session->targetFrame = 0;
    session->syncFrameTime = 0;
    session->syncDriverFrame = 0;
    session->countedFrameTime = 0;
    session->countedDriverFrame = 0;
    session->busTimeOffset = 0;
    session->unitEvent = nullptr;
    session->unitToken = 0;
    session->clientStatusToken = 0;
    session->unitFile = nullptr;
    session->mappingFile = nullptr;
    session->clientThread = nullptr;
    session->watcherThread = nullptr;
    session->watcherRunning = 0;
    KeInitializeEvent(&session->watcherStop, NotificationEvent, FALSE);
    // Starts signalled, so the first start of the watcher takes it without waiting.
    KeInitializeEvent(&session->watcherMutex, SynchronizationEvent, TRUE);
    ClearNodeSet(&session->nodeSet);
    session->nodeBank = 0;
    session->mdl = nullptr;
    session->holdsTimerResolution = FALSE;
    session->header = nullptr;
    session->ringBase = nullptr;
    session->periodFrames = 0;
    session->ringFrames = 0;
    session->bytesPerSample = 0;
    session->driverFrame = 0;
    session->nextBoundary = 0;
    session->boundaryCounter = 0;
    session->inputLead = 0;
    session->outputLead = 0;
    session->framesPerMs = 0;
    session->stamp = {};
    KeInitializeSpinLock(&session->stampLock);
    // Gives each node its session and the engine's mixer before any attach, with no ring, sizes or
    // frames yet.
    for (AsioNode& node : session->nodes) {
        node.Bind(session, &engine->mixer, 0, 0, nullptr, 0, 0, 0);
    }
    // Only units below kAsioClientSlots have a client-table entry; a higher index skips the
    // clearing rather than index past the table.
    if (unitIndex < kAsioClientSlots) {
        ClientTableEntry* entry = &g_AsioClientTable[unitIndex];
        KIRQL oldIrql = AcquireAsioClients();
        // Cleared while holding the client-state lock, so the zeroing cannot interleave with other
        // holders of that lock.
        RtlZeroMemory(entry, sizeof(*entry));
        ReleaseAsioClients(oldIrql);
    }
}

BOOLEAN AsioSession::Attached()
{
    return nodeSet.attached != 0;
}

ULONG AsioSession::SessionRate()
{
    return GetSessionRate();
}

void AsioSession::RaiseRateChanged()
{
    KIRQL oldIrql = AcquireAsioClients();
    // Raised without checking the rate; SetSessionRate raises it only on a real change.
    ClientStateService(&g_AsioClients, CLIENTS_RAISE_RATE_CHANGED, 0, 0, nullptr, 0);
    ReleaseAsioClients(oldIrql);
}

void AsioSession::LowerStateForError()
{
    KIRQL oldIrql = AcquireAsioClients();
    // The state is read atomically by a compare-exchange that changes nothing. Only Waiting (3)
    // and Running (4) drop to Resync (2), so Detached and Attached sessions are never moved
    // forward by an error. For example, a session at 4 ends at 2.
    if (InterlockedCompareExchange(&state, 0, 0) > kAsioResync) {
        InterlockedExchange(&state, kAsioResync);
    }
    ReleaseAsioClients(oldIrql);
}

ULONG AsioSession::SessionState()
{
    return (ULONG)InterlockedCompareExchange(&state, 0, 0);
}

// The output ring's unread bytes from its offsets and wrap counts, in frames; 0 when they
// contradict each other (the client's values are not trusted).
ULONG AsioSession::OutputFramesAvailable()
{
    ULONG read = RingPositionService(this, RING_OUTPUT + RING_GET_READ_OFFSET, 0);
    ULONG write = RingPositionService(this, RING_OUTPUT + RING_GET_WRITE_OFFSET, 0);
    ULONG readWraps = RingPositionService(this, RING_OUTPUT + RING_GET_READ_WRAPS, 0);
    ULONG writeWraps = RingPositionService(this, RING_OUTPUT + RING_GET_WRITE_WRAPS, 0);
    ULONG size = RingPositionService(this, RING_OUTPUT + RING_GET_BYTES, 0);
    // Guards the division below against zero and refuses offsets past the ring's end.
    if (bytesPerSample == 0 || read > size || write > size) {
        return 0;
    }
    ULONG bytes;
    // Same wrap count: the writer is ahead within one pass. For example, read 100 and write 300
    // give 200 bytes, which is 50 frames at 4 bytes per sample.
    if (readWraps == writeWraps) {
        bytes = write > read ? write - read : 0;
    } else {
        // The writer has wrapped once more. For example, with size 1000, read 800 and write 200,
        // that is 1000 − 800 + 200 = 400 bytes.
        bytes = read > write ? size - read + write : 0;
    }
    return bytes / bytesPerSample;
}

void AsioSession::ConsumeOutput(ULONG frames)
{
    // Frames become bytes with the same bytesPerSample that OutputFramesAvailable divides by.
    RingPositionService(this, RING_OUTPUT + RING_ADVANCE_READ, frames * bytesPerSample);
}

void AsioSession::MarkDriverStopped()
{
    RingPositionService(this, RING_MARK_DRIVER_STOPPED, 0);
}

// Read whole without the client-state lock, which the clock sync already holds when it computes
// the ring leads; it is written under that lock.
ULONG AsioSession::GetSessionRate()
{
    return (ULONG)InterlockedCompareExchange((volatile LONG*)&g_AsioClients.sessionRate, 0, 0);
}

void AsioSession::SetSessionRate(ULONG rate)
{
    KIRQL oldIrql = AcquireAsioClients();
    // The flag is raised only when storing answers nonzero. Both steps happen in one lock hold, so
    // no other holder sees the new rate without the flag.
    if (ClientStateService(&g_AsioClients, CLIENTS_SET_SESSION_RATE, rate, 0, nullptr, 0) != 0) {
        ClientStateService(&g_AsioClients, CLIENTS_RAISE_RATE_CHANGED, 0, 0, nullptr, 0);
    }
    ReleaseAsioClients(oldIrql);
}

ULONG AsioSession::GetDeviceRate()
{
    return ClockField(&engine->clock.deviceRate);
}

ULONG AsioSession::DriverFrame()
{
    return driverFrame;
}

BOOLEAN AsioSession::RingsActive()
{
    // True only while running and while neither ring side is marked stopped.
    return InterlockedCompareExchange(&state, 0, 0) == kAsioRunning &&
           RingPositionService(this, RING_EITHER_STOPPED, 0) == 0;
}

BOOLEAN AsioSession::LowLatency()
{
    // Bank 1 is the low-latency node bank; any other value counts as normal mode.
    return nodeBank == 1;
}

BOOLEAN AsioSession::LowLatencyCaptureStarted()
{
    return llSyncState == kAsioSyncCaptureStarted;
}

void AsioSession::MarkLowLatencyCaptureStarted()
{
    llSyncState = kAsioSyncCaptureStarted;
}

ULONG AsioSession::TargetFrame()
{
    return targetFrame;
}
