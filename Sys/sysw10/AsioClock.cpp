// The ASIO session's clock: where the rings start, how the driver's position advances, when a
// period completes and is stamped, and the clock sync that starts, restarts and aligns the
// sessions of several units. Runs under the engine's packet lock (from the clock node) and, for
// the clock sync and publishing, the client-state lock.
#include "AsioSession.h"
#include "StreamEngine.h"

namespace {

ULONG NowMs()
{
    return (ULONG)(KeQueryInterruptTime() / 10000);
}

ULONG Ring(AsioSession* session, ULONG command, ULONG a = 0)
{
    return RingPositionService(session, command, a);
}

void SetStamp(AsioSession* session, ULONG index, ULONG timeMs)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&session->stampLock, &oldIrql);
    session->stamp.index = index;
    session->stamp.timeMs = timeMs;
    KeReleaseSpinLock(&session->stampLock, oldIrql);
}

ULONG StampTime(AsioSession* session)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&session->stampLock, &oldIrql);
    ULONG timeMs = session->stamp.timeMs;
    KeReleaseSpinLock(&session->stampLock, oldIrql);
    return timeMs;
}

// A boundary's time, never before the session's previous stamp (the start, the running state's
// entry or the previous boundary). The frames a transfer carries past a boundary were partly
// captured before the session started or the previous boundary was stamped: counted back from
// the completion, the first boundary fell before the start. Compared as a signed difference, so
// that the millisecond count's wrap is no step back.
ULONG NotBefore(ULONG timeMs, ULONG previousMs)
{
    return (LONG)(timeMs - previousMs) < 0 ? previousMs : timeMs;
}

// The rate the session's clock counts: the engine's running rate, else the session rate.
ULONG ClockRate(AsioSession* session)
{
    ULONG rate = RunningRate(session->engine);
    return rate != 0 ? rate : session->GetSessionRate();
}

// Frames of a signed number of milliseconds at the rate: rate / 1000 per millisecond plus one
// each time the accumulated remainder reaches 1000, which is ms x rate / 1000 truncated.
LONG64 FramesOfMs(LONG64 ms, ULONG rate)
{
    return ms * (LONG64)rate / 1000;
}

// A frame position reduced into the ring, negative ones raised.
ULONG FoldFrame(LONG64 frame, ULONG ringFrames)
{
    if (ringFrames == 0) {
        return 0;
    }
    LONG64 folded = frame % (LONG64)ringFrames;
    return (ULONG)(folded < 0 ? folded + ringFrames : folded);
}

// Low-latency mode: each playback node's pointer at its frame offset from the driver frame.
void PlacePlaybackPointers(AsioSession* session)
{
    if (!session->LowLatency()) {
        return;
    }
    for (ULONG j = 0; j < kAsioOutputRings; ++j) {
        AsioNode* node = &session->nodes[kAsioPlaybackNodeBase + j];
        if (node->end > node->start) {
            ULONG64 size = (ULONG64)(node->end - node->start);
            node->pointer =
                node->start +
                ((ULONG64)(session->driverFrame + node->frameOffset) * node->bytesPerSample) % size;
        }
    }
}

void ComputeLeads(AsioSession* session)
{
    ComputeRingLeads(session->engine, session->periodFrames, session->GetSessionRate(), &session->inputLead,
                     &session->outputLead);
}

// The periods the boundary counter has passed from the ring start: b = p, 2p, ... while b is
// within the ring and the counter has reached it. Counted, not looped, so a small period in a
// large ring costs nothing at DISPATCH_LEVEL.
ULONG PassedPeriods(AsioSession* session, LONG64 counter, ULONG* nextBoundary)
{
    ULONG p = session->periodFrames;
    if (p == 0) {
        *nextBoundary = 0;
        return 0;
    }
    LONG64 reach = counter < (LONG64)session->ringFrames ? counter : (LONG64)session->ringFrames;
    ULONG count = reach > 0 ? (ULONG)(reach / p) : 0;
    *nextBoundary = (ULONG)(((ULONG64)count + 1) * p);
    return count;
}

void ZeroRings(AsioSession* session)
{
    if (session->ringBase != nullptr) {
        RtlZeroMemory(session->ringBase, (SIZE_T)kAsioRings * session->ringFrames * session->bytesPerSample);
    }
}

// Position of this session where the running unit in `slot` would be now: its driver frame at
// the frame time its counted transfers reach (else at its last clock sync) plus the frames of
// the milliseconds since. Counted frames are exact where milliseconds' frames are not (a 3 ms
// transfer holds 132 or 133 frames at 44100 Hz).
ULONG PositionFrom(AsioSession* session, AccessorSlot* slot, ULONG frameTime)
{
    ULONG itsFrame = slot->function(slot->entry, ACCESSOR_COUNTED_FRAME);
    ULONG itsTime = slot->function(slot->entry, ACCESSOR_COUNTED_TIME);
    if ((LONG)(frameTime - itsTime) < 0) {
        itsFrame = slot->function(slot->entry, ACCESSOR_SYNC_FRAME);
        itsTime = slot->function(slot->entry, ACCESSOR_SYNC_TIME);
    }
    LONG64 ms = (LONG)(frameTime - itsTime);
    return FoldFrame((LONG64)itsFrame + FramesOfMs(ms, ClockRate(session)), session->ringFrames);
}

// Outside low-latency mode the clock node counts one transfer after each clock sync: the
// counted frames then reach the end of that transfer. Under the client-state lock.
void NoteCounted(AsioSession* session)
{
    if (!session->LowLatency()) {
        session->countedDriverFrame = session->driverFrame;
        session->countedFrameTime = session->syncFrameTime + session->engine->periodMs;
    }
}

// The frames a unit joining the running units `ms` after their start at `frameTime` moves on:
// outside low-latency mode to where the first running unit's counted frames put it (its own
// driver frame is still the start's), else the start's milliseconds in frames.
ULONG CatchUpFrames(AsioSession* session, ULONG frameTime, LONG ms)
{
    PVOID out = nullptr;
    if (!session->LowLatency()) {
        ClientStateService(&g_AsioClients, CLIENTS_FIRST_RUNNING_SLOT, 0, 0, &out, 0);
    }
    AccessorSlot* slot = (AccessorSlot*)out;
    if (slot != nullptr && slot->function(slot->entry, ACCESSOR_STOPPED) == 0) {
        LONG64 frames = (LONG64)PositionFrom(session, slot, frameTime) - session->driverFrame;
        return FoldFrame(frames, session->ringFrames);
    }
    return (ULONG)FramesOfMs(ms, ClockRate(session));
}

void EnterRunning(AsioSession* session, ULONG frame)
{
    InterlockedExchange(&session->state, kAsioRunning);
    session->targetFrame = frame + 4;
    session->llSyncState = kAsioSyncWaiting;
}

} // namespace

void SessionStart(AsioSession* session)
{
    session->framesPerMs = ClockRate(session) / 1000;
    ComputeLeads(session);
    session->driverFrame = 0;
    PlacePlaybackPointers(session);
    session->boundaryCounter = (LONG)(session->driverFrame + session->inputLead);
    session->nextBoundary = session->periodFrames;
    Ring(session, RING_CLEAR_DRIVER_PERIOD);
    SetStamp(session, 0, NowMs());
    Ring(session, RING_CLEAR_CLIENT_PERIOD);
    Ring(session, RING_SET_DRIVER_FRAME, 0);
    Ring(session, RING_OUTPUT + RING_ADVANCE_READ, 0);
    Ring(session, RING_INPUT + RING_ADVANCE_WRITE, session->inputLead * session->bytesPerSample);
}

// The period counter in the header is raised under the client-state lock, in the same hold as
// the publication: a client that sees every unit's counter raised and then asks for the position
// (which takes that lock) finds the period published. Raised before the lock, another unit's
// client could see both counters moved while the published index still lagged by one, which it
// reads as a whole ring of missed periods.
void AsioSession::SessionAdvance(ULONG frames)
{
    if (InterlockedCompareExchange(&state, 0, 0) != kAsioRunning) {
        return;
    }
    ULONG completed = 0;
    ULONG over = 0;
    BOOLEAN counted = FALSE;
    if (Ring(this, RING_EITHER_STOPPED) == 0) {
        counted = TRUE;
        driverFrame += frames;
        if (driverFrame >= ringFrames) {
            driverFrame -= ringFrames;
        }
        boundaryCounter += (LONG)frames;
        Ring(this, RING_SET_DRIVER_FRAME, driverFrame);
        if (!LowLatency()) {
            Ring(this, RING_OUTPUT + RING_ADVANCE_READ, frames * bytesPerSample);
        }
        Ring(this, RING_INPUT + RING_ADVANCE_WRITE, frames * bytesPerSample);
        if (boundaryCounter - (LONG)nextBoundary < 0) {
            // No period completed.
            if (!LowLatency()) {
                KIRQL irql = AcquireAsioClients();
                NoteCounted(this);
                ReleaseAsioClients(irql);
            }
            return;
        }
        over = (ULONG)(boundaryCounter - (LONG)nextBoundary);
        // The counter reaching the ring's end wraps (at "above" a counter exactly at the end would
        // meet the wrapped boundary as a burst of periods).
        if (boundaryCounter >= (LONG)ringFrames) {
            boundaryCounter -= (LONG)ringFrames;
        }
        // A boundary the counter reached exactly completes its period now, as the first did.
        completed = periodFrames != 0 ? 1 + over / periodFrames : 1;
    }
    ULONG now = NowMs();
    KIRQL oldIrql = AcquireAsioClients();
    if (counted) {
        NoteCounted(this);
    }
    for (ULONG i = 0; i < completed; ++i) {
        nextBoundary += periodFrames;
        if (nextBoundary > ringFrames) {
            nextBoundary -= ringFrames;
        }
        ULONG period = Ring(this, RING_RAISE_DRIVER_PERIOD);
        SetStamp(this, period, NotBefore(now - (framesPerMs != 0 ? over / framesPerMs : 0), StampTime(this)));
        over -= i + 1 < completed ? periodFrames : 0;
    }
    PeriodStamp copy;
    KeAcquireSpinLockAtDpcLevel(&stampLock);
    copy = stamp;
    KeReleaseSpinLockFromDpcLevel(&stampLock);
    ClientStateService(&g_AsioClients, CLIENTS_PUBLISH_STAMP, 0, (ULONG_PTR)&copy, nullptr, 0);
    ReleaseAsioClients(oldIrql);
}

namespace {

// Advances one of the ring's positions by any number of frames (a step of less than a ring at a
// time, as the ring's own advance takes).
void AdvanceFrames(AsioSession* session, ULONG command, ULONG64 frames)
{
    ULONG ring = session->ringFrames;
    while (frames != 0 && ring > 1) {
        ULONG step = frames < ring ? (ULONG)frames : ring - 1;
        Ring(session, command, step * session->bytesPerSample);
        frames -= step;
    }
}

} // namespace

void SessionReset(AsioSession* session, ULONG position, const ULONG* clientPeriod)
{
    ZeroRings(session);
    ComputeLeads(session);
    Ring(session, RING_OUTPUT + RING_CLEAR_POSITIONS);
    Ring(session, RING_INPUT + RING_CLEAR_POSITIONS);
    Ring(session, RING_CLEAR_DRIVER_PERIOD);
    Ring(session, RING_CLEAR_CLIENT_PERIOD);
    session->driverFrame = position;
    PlacePlaybackPointers(session);
    LONG64 counter = (LONG64)session->inputLead + position;
    ULONG b;
    ULONG passed = PassedPeriods(session, counter, &b);
    Ring(session, RING_SET_DRIVER_FRAME, position); // periods are set below from the count
    ULONG period = passed % kAsioPeriodsPerRing;
    // The client's sides stand where the client stands on the running units: `lag` periods
    // behind this unit's next boundary, as far as the client's period is behind the driver's
    // there. A whole ring more on every side keeps the client's sides from going below 0.
    ULONG lag =
        clientPeriod != nullptr
            ? (period + kAsioPeriodsPerRing - *clientPeriod % kAsioPeriodsPerRing) % kAsioPeriodsPerRing
            : 0;
    ULONG64 p = session->periodFrames;
    ULONG64 base = b < (lag + 1) * p ? session->ringFrames : 0;
    ULONG64 clientBoundary = base + b - lag * p;
    if (session->header != nullptr) {
        *(volatile uint32_t*)&session->header->driverPeriod = period;
        *(volatile uint32_t*)&session->header->clientPeriod =
            (period + kAsioPeriodsPerRing - lag) % kAsioPeriodsPerRing;
    }
    session->boundaryCounter = (LONG)counter;
    SetStamp(session, period, NowMs());
    AdvanceFrames(session, RING_OUTPUT + RING_ADVANCE_READ, base + position);
    AdvanceFrames(session, RING_OUTPUT + RING_ADVANCE_WRITE, session->outputLead + clientBoundary);
    AdvanceFrames(session, RING_INPUT + RING_ADVANCE_READ, clientBoundary - p);
    AdvanceFrames(session, RING_INPUT + RING_ADVANCE_WRITE, base + session->inputLead + position);
    session->nextBoundary = b;
    Ring(session, RING_CLEAR_STOPPED);
}

void SessionCatchUp(AsioSession* session, ULONG frames)
{
    if (frames == 0 || session->ringFrames == 0) {
        return;
    }
    // Whole rings passed change no position.
    ULONG step = frames % session->ringFrames;
    Ring(session, RING_CLEAR_DRIVER_PERIOD);
    Ring(session, RING_CLEAR_CLIENT_PERIOD);
    session->driverFrame = FoldFrame((LONG64)session->driverFrame + step, session->ringFrames);
    PlacePlaybackPointers(session);
    // The counter is wrapped before the periods are counted: counted first, a counter past the
    // ring's end gave a next boundary beyond the end, which the wrapped counter never reaches
    // (the unit would complete no period again).
    LONG64 counter = (LONG64)session->inputLead + session->driverFrame;
    if (counter >= (LONG64)session->ringFrames) {
        counter -= session->ringFrames;
    }
    ULONG b;
    ULONG period = PassedPeriods(session, counter, &b) % kAsioPeriodsPerRing;
    if (session->header != nullptr) {
        *(volatile uint32_t*)&session->header->driverPeriod = period;
    }
    SetStamp(session, period, NowMs());
    session->boundaryCounter = (LONG)counter;
    Ring(session, RING_SET_DRIVER_FRAME, session->driverFrame);
    // Only the driver's sides move, in both modes. The client's sides stay where the other
    // units' are: it writes and reads every unit's period at the same ring offsets, and catches up
    // in whole periods by the published index. Moving them here by frames that are no whole
    // number of periods (in low-latency mode, as the output is consumed from the read side)
    // left the client's first period stranded behind the new write side, a gap of that many
    // frames on the joining unit's outputs, and its input read from ring space not yet written.
    ULONG bytes = step * session->bytesPerSample;
    Ring(session, RING_OUTPUT + RING_ADVANCE_READ, bytes);
    Ring(session, RING_INPUT + RING_ADVANCE_WRITE, bytes);
    session->nextBoundary = b;
}

namespace {

// Lays the session out where the running unit in `slot` stands at `frameTime`, with its client
// period and its stamp index.
void ResetToRunningUnit(AsioSession* session, AccessorSlot* slot, ULONG frameTime)
{
    ULONG clientPeriod = slot->function(slot->entry, ACCESSOR_CLIENT_PERIOD);
    SessionReset(session, PositionFrom(session, slot, frameTime), &clientPeriod);
    SetStamp(session, slot->function(slot->entry, ACCESSOR_STAMP_INDEX), NowMs());
}

void ResetToRingStart(AsioSession* session)
{
    SessionReset(session, 0, nullptr);
    SetStamp(session, 0, NowMs());
}

} // namespace

// The two ways of counting elapsed milliseconds in frames (rate / 1000 per millisecond, or that
// plus the accumulated remainder) are one here: ms x rate / 1000, so that units at 44100 Hz
// that align after a restart, a resync or a late start land on the same frame.
void AsioSession::SessionClockSync(ULONG frameNumber)
{
    KIRQL oldIrql = AcquireAsioClients();
    ULONG frameTime = frameNumber - busTimeOffset;
    BOOLEAN record = TRUE;
    PVOID out = nullptr;
    switch (InterlockedCompareExchange(&state, 0, 0)) {
    case kAsioRunning:
        if (Ring(this, RING_BOTH_STOPPED) != 0) {
            // Both sides stopped: restart the rings where the first running unit is now.
            InterlockedExchange(&state, kAsioAttached);
            ClientStateService(&g_AsioClients, CLIENTS_FIRST_RUNNING_SLOT, 0, 0, &out, 0);
            AccessorSlot* slot = (AccessorSlot*)out;
            if (slot != nullptr && slot->function(slot->entry, ACCESSOR_STOPPED) == 0) {
                ResetToRunningUnit(this, slot, frameTime);
            } else {
                ResetToRingStart(this);
            }
            EnterRunning(this, frameNumber);
        } else if (Ring(this, RING_CLIENT_STOPPED) != 0) {
            // The driver acknowledges the client's stop.
            Ring(this, RING_MARK_DRIVER_STOPPED);
        }
        break;
    case kAsioAttached:
        if (ClientStateService(&g_AsioClients, CLIENTS_GET_PERIOD_ARMED, 0, 0, nullptr, 0) == 0) {
            record = FALSE;
            break;
        }
        [[fallthrough]];
    case kAsioWaiting:
        if (ClientStateService(&g_AsioClients, CLIENTS_GET_ALL_STARTED, 0, 0, nullptr, 0) == 0) {
            // Published before the test, so that this unit counts itself ready.
            InterlockedExchange(&state, kAsioWaiting);
            if (ClientStateService(&g_AsioClients, CLIENTS_SET_ALL_STARTED_WHEN_READY, 0, 0, nullptr, 0) !=
                0) {
                InterlockedExchange(&state, kAsioRunning);
                llSyncState = kAsioSyncWaiting;
                targetFrame = frameNumber + 4;
                ClientStateService(&g_AsioClients, CLIENTS_SET_START_FRAME_TIME, frameTime, 0, nullptr, 0);
                SetStamp(this, 0, NowMs());
            }
        } else {
            ULONG start = ClientStateService(&g_AsioClients, CLIENTS_GET_START_FRAME_TIME, 0, 0, nullptr, 0);
            LONG ms = (LONG)(frameTime - start);
            if (ms >= 0) {
                SessionCatchUp(this, CatchUpFrames(this, frameTime, ms));
                EnterRunning(this, frameNumber);
            }
        }
        break;
    case kAsioResync:
        ClientStateService(&g_AsioClients, CLIENTS_FIRST_RUNNING_SLOT, 0, 0, &out, 0);
        if (out != nullptr) {
            ResetToRunningUnit(this, (AccessorSlot*)out, frameTime);
        } else if (LowLatency() && Ring(this, RING_EITHER_STOPPED) == 0) {
            // Alone in low-latency mode the output is handed over as the client writes it: the
            // rings are laid out again at this unit's position and client period, so that the
            // output lead stands before the client's next period again. Run on, the restarted
            // output found nothing ahead of it and came late.
            ULONG clientPeriod = Ring(this, RING_GET_CLIENT_PERIOD);
            SessionReset(this, driverFrame, &clientPeriod);
        } else if (LowLatency() && Ring(this, RING_BOTH_STOPPED) != 0) {
            // A late output's halt, acknowledged by the client: laid out from the ring's start
            // now, as the running state does once both sides stopped. Left to the running state,
            // the reset came after the restarted output had started on the old rings.
            ResetToRingStart(this);
        }
        EnterRunning(this, frameNumber);
        break;
    default:
        record = FALSE;
        break;
    }
    if (record) {
        syncDriverFrame = driverFrame;
        syncFrameTime = frameTime;
        countedDriverFrame = driverFrame;
        countedFrameTime = frameTime;
    }
    ReleaseAsioClients(oldIrql);
}
