// Start and stop of the session's units, the sample position, and the streaming thread's status
// and period handlers with the buffer switch that moves one period per channel between the
// kernel driver's rings and the host's halves.
#include "Asio2Ours/AsioOurs.h"

#include "Asio2Ours/DriverWidth.h"
#include "Shared/ControlCodes.h"

#include <string.h>

namespace {

void ResetRing(RingState& ring)
{
    ring.readOffset = 0;
    ring.readWraps = 0;
    ring.writeOffset = 0;
    ring.writeWraps = 0;
}

void ResetHeader(SharedBufferHeader* header)
{
    if (header == nullptr) {
        return;
    }
    ResetRing(header->inputRing);
    ResetRing(header->outputRing);
    header->driverFrame = 0;
    header->driverStopped = 0;
    header->clientStopped = 0;
    header->driverPeriod = 0;
    header->clientPeriod = 0;
}

// Copies count bytes between a ring position and a flat half, going on at the ring's start when
// its end is reached.
void CopyRing(BYTE* ringStart, ULONG ringBytes, ULONG offset, BYTE* half, ULONG count, BOOL toRing)
{
    ULONG first = ringBytes - offset < count ? ringBytes - offset : count;
    if (toRing) {
        memcpy(ringStart + offset, half, first);
        memcpy(ringStart, half + first, count - first);
    } else {
        memcpy(half, ringStart + offset, first);
        memcpy(half + first, ringStart, count - first);
    }
}

// More periods than a millisecond's rounding of the period time can make up.
constexpr uint64_t kHaltPeriods = 3;

// Half the range of the 32-bit millisecond clock the stamps come from, in nanoseconds.
constexpr uint64_t kHalfClockRangeNs = (1ull << 31) * 1000000ull;

} // namespace

ULONG CAsioTh::MasterClientPeriod() const
{
    CDevOne* unit = Master();
    if (unitCount == 0 || unit == nullptr || unit->running == 0 || unit->Header() == nullptr) {
        return 0;
    }
    return unit->Header()->clientPeriod;
}

BOOL CAsioTh::AdvanceClientPeriods()
{
    BOOL any = FALSE;
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        SharedBufferHeader* header = slots[i].Header();
        if (slots[i].IsOpen() && slots[i].running != 0 && header != nullptr) {
            header->clientPeriod = (header->clientPeriod + 1) % kAsioPeriodsPerRing;
            any = TRUE;
        }
    }
    return any;
}

void CAsioTh::CopyInputs(ULONG half)
{
    ULONG ringBytes = kAsioPeriodsPerRing * halfBytes;
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        CDevOne& unit = slots[i];
        SharedBufferHeader* header = unit.Header();
        if (!unit.IsOpen() || unit.running == 0 || header == nullptr || header->driverStopped == 1 ||
            header->clientStopped == 1) {
            continue;
        }
        RingState& ring = header->inputRing;
        for (ULONG j = 0; j < inputsPerUnit; ++j) {
            BYTE* start = (BYTE*)header + header->dataOffset + (SIZE_T)j * ringBytes;
            ring.clientStart = (uint64_t)(ULONG_PTR)start;
            ring.clientEnd = (uint64_t)(ULONG_PTR)(start + ringBytes);
            if (ring.readOffset < ringBytes && halfBytes <= ringBytes &&
                (SIZE_T)(start - (BYTE*)header) + ringBytes <= unit.SharedBytes()) {
                CopyRing(start, ringBytes, ring.readOffset, HalfAddress(i, j, half), halfBytes, FALSE);
            }
        }
        ring.readOffset += halfBytes;
        if (ring.readOffset >= ringBytes) {
            ring.readOffset -= ringBytes;
            ring.readWraps += 1;
        }
    }
}

void CAsioTh::CopyOutputs(ULONG half)
{
    ULONG ringBytes = kAsioPeriodsPerRing * halfBytes;
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        CDevOne& unit = slots[i];
        SharedBufferHeader* header = unit.Header();
        if (!unit.IsOpen() || unit.running == 0 || header == nullptr || header->driverStopped == 1 ||
            header->clientStopped == 1) {
            continue;
        }
        RingState& ring = header->outputRing;
        for (ULONG o = 0; o < outputsPerUnit; ++o) {
            ULONG j = inputsPerUnit + o;
            BYTE* start = (BYTE*)header + header->dataOffset + (SIZE_T)j * ringBytes;
            ring.clientStart = (uint64_t)(ULONG_PTR)start;
            ring.clientEnd = (uint64_t)(ULONG_PTR)(start + ringBytes);
            if (ring.writeOffset < ringBytes && halfBytes <= ringBytes &&
                (SIZE_T)(start - (BYTE*)header) + ringBytes <= unit.SharedBytes()) {
                CopyRing(start, ringBytes, ring.writeOffset, HalfAddress(i, j, half), halfBytes, TRUE);
            }
        }
        ring.writeOffset += halfBytes;
        if (ring.writeOffset >= ringBytes) {
            ring.writeOffset -= ringBytes;
            ring.writeWraps += 1;
        }
    }
}

void CAsioTh::BufferSwitch(BOOL silent)
{
    AsioOurs* object = parent;
    EnterCriticalSection(&object->callbackLock);
    ASIOCallbacks* host = object->callbacks;
    if (object->started != 0 && host != nullptr) {
        object->samplePosition += object->bufferSize;
        uint64_t periodTime = (uint64_t)object->driverPeriodTime * 1000000;
        EnterCriticalSection(&object->positionLock);
        object->positionAtSwitch = object->samplePosition;
        uint64_t stamp = periodTime;
        // Behind the kernel driver's period (catching up), in the ring's modular count: a plain
        // comparison took the periods after the index's wrap for on time.
        if (MasterClientPeriod() != object->driverPeriodIndex && sessionRate != 0) {
            stamp = object->systemTime + (uint64_t)object->bufferSize * 1000000000ull / sessionRate;
            if (stamp > periodTime) {
                stamp = periodTime;
            }
        }
        // A switch's stamp never goes back: a host takes positions and drift from these stamps.
        // Only a step of less than half the millisecond clock's range counts as back; a larger
        // one is that clock's wrap, which the stamps follow.
        if (stamp < object->systemTime && object->systemTime - stamp < kHalfClockRangeNs) {
            stamp = object->systemTime;
        }
        object->systemTime = stamp;
        LeaveCriticalSection(&object->positionLock);
        ULONG half = object->bufferIndex;
        CopyInputs(half);
        if (!silent) {
            host->bufferSwitch((LONG)half, ASIOTrue);
        }
        CopyOutputs(half);
        if (object->started != 0 && object->settings.settings.asioLL2 != 0 && unitCount > 0) {
            for (ULONG i = 0; i < kAsioSlots; ++i) {
                slots[i].Request(IOCTL_ASIO_OUTPUT_READY, nullptr, 0);
            }
        }
        object->bufferIndex = 1 - half;
    }
    LeaveCriticalSection(&object->callbackLock);
}

void CAsioTh::StartSequence()
{
    AsioOurs* object = parent;
    object->bufferIndex = 0;
    object->samplePosition = 0;
    DWORD now = timeGetTime();
    object->driverPeriodTime = now;
    object->driverPeriodIndex = 0;
    // Another host thread may ask for the position meanwhile: it reads the pair under the position
    // lock, so it never gets half of a value (two stores each in the 32-bit build) or one from the
    // run before.
    EnterCriticalSection(&object->positionLock);
    object->positionAtSwitch = 0;
    object->systemTime = (uint64_t)now * 1000000;
    LeaveCriticalSection(&object->positionLock);
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        CDevOne& unit = slots[i];
        if (!unit.IsOpen() || !unit.HasBlocks()) {
            continue;
        }
        memset(unit.PrivateBase(), 0, unit.PrivateUsableBytes());
        SharedBufferHeader* header = unit.Header();
        if (header->dataOffset < unit.SharedBytes()) {
            memset((BYTE*)header + header->dataOffset, 0, unit.SharedBytes() - header->dataOffset);
        }
        unit.running = 1;
    }
    ULONG lead = object->OutputLeadFrames();
    EnterCriticalSection(&object->callbackLock);
    object->started = 1;
    periodReadings = 0;
    LeaveCriticalSection(&object->callbackLock);
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        SharedBufferHeader* header = slots[i].IsOpen() ? slots[i].Header() : nullptr;
        if (header == nullptr) {
            continue;
        }
        RingState& ring = header->outputRing;
        ring.readOffset = 0;
        ring.readWraps = 0;
        ring.writeWraps = 0;
        ULONG leadBytes = lead * bytesPerSample;
        ring.writeOffset = leadBytes < kAsioPeriodsPerRing * halfBytes ? leadBytes : 0;
    }
    // The host's first half goes into the output rings at the lead: the kernel driver, reading
    // from 0, meets that much silence first.
    BufferSwitch(FALSE);
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        SharedBufferHeader* header = slots[i].IsOpen() ? slots[i].Header() : nullptr;
        if (header != nullptr) {
            ResetRing(header->inputRing);
        }
    }
}

void CAsioTh::ResetUnitHeader(CDevOne& unit)
{
    // stop takes no apiLock (a host may stop from inside a buffer switch), so another host thread
    // may be disposing of the buffers meanwhile: the header is read and reset under callbackLock,
    // which the blocks are freed under, so it is the live block or none.
    EnterCriticalSection(&parent->callbackLock);
    ResetHeader(unit.Header());
    LeaveCriticalSection(&parent->callbackLock);
}

void CAsioTh::StopSequence()
{
    if (unitCount == 0) {
        return;
    }
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        CDevOne& unit = slots[i];
        if (!unit.IsOpen()) {
            continue;
        }
        unit.running = 0;
        StopRequest request = {0, 0, 0};
        unit.Request(IOCTL_ASIO_STOP, &request, sizeof(request));
        ResetUnitHeader(unit);
    }
    CDevOne* unit = Master();
    if (unit != nullptr && unit->IsOpen()) {
        unit->running = 0;
        StopRequest request = {0, 1, 0};
        unit->Request(IOCTL_ASIO_STOP, &request, sizeof(request));
        ResetUnitHeader(*unit);
    }
}

void CAsioTh::OnStatus()
{
    CDevOne* unit = Master();
    if (unit == nullptr || !unit->IsOpen()) {
        return;
    }
    ValueBlock status = {0, 0};
    // Reading clears the flags in the kernel driver.
    if (!unit->Request(IOCTL_ASIO_GET_STATUS, &status, sizeof(status)) || parent == nullptr) {
        return;
    }
    // A reset is asked for only when the change concerns the host's buffers: a settings write
    // that leaves their size, sample size and mode as they were made, or a rate stored by
    // another process that the units do not run at, leaves the host streaming.
    LONG accepted = 0;
    if ((status.value & kAsioStatusSettingsChanged) != 0) {
        accepted = parent->SettingsChangeReported();
    }
    if (accepted == 0 && (status.value & kAsioStatusRateChanged) != 0) {
        // A rate set through the control device (the panel) while the host holds buffers: the
        // host's buffers and latencies are those of the old rate, and its next start would set
        // the device back. The host is told, as of a settings change.
        parent->RateChangeReported();
    }
}

uint64_t CAsioTh::PeriodsMissed(const PositionBlock& now) const
{
    ULONG frames = parent->bufferSize;
    // The first reading after a start has only the start's time before it: the periods the
    // engine takes to start are none the host missed.
    if (frames == 0 || sessionRate == 0 || periodReadings == 0) {
        return 0;
    }
    // The period index counts modulo a ring; the period time the kernel driver publishes shows
    // how many periods really went by since the last reading (to the millisecond).
    uint64_t elapsedMs = (ULONG)(now.periodTimeMs - parent->driverPeriodTime);
    uint64_t periods = (elapsedMs * sessionRate + (uint64_t)frames * 500) / ((uint64_t)frames * 1000);
    // The switches the catch-up makes: from the client's period to the kernel driver's index
    // (after a low-latency restart both count from the new rings).
    ULONG counted = (now.periodIndex % kAsioPeriodsPerRing + kAsioPeriodsPerRing - MasterClientPeriod()) %
                    kAsioPeriodsPerRing;
    if (periods <= counted) {
        return 0;
    }
    uint64_t missed = periods - counted;
    if (parent->settings.settings.asioLL2 != 0) {
        // In low-latency mode a late output-ready halts the engine and it restarts its rings: the
        // periods of the halt count as they went by. A millisecond's rounding is not one.
        return missed > kHaltPeriods ? missed : 0;
    }
    // Else the rings went round unwatched: whole rings, inputs and outputs alike.
    return (missed + kAsioPeriodsPerRing / 2) / kAsioPeriodsPerRing * kAsioPeriodsPerRing;
}

void CAsioTh::SkipPeriods(uint64_t periods)
{
    // The position and its stamp count the periods, the stamp never past the period time.
    AsioOurs* object = parent;
    object->samplePosition += periods * object->bufferSize;
    uint64_t periodTime = (uint64_t)object->driverPeriodTime * 1000000;
    EnterCriticalSection(&object->positionLock);
    uint64_t stamp = object->systemTime + periods * object->bufferSize * 1000000000ull / sessionRate;
    object->systemTime = stamp < periodTime ? stamp : periodTime;
    LeaveCriticalSection(&object->positionLock);
}

void CAsioTh::OnPeriod()
{
    if (parent == nullptr) {
        return;
    }
    // The headers are read under callbackLock, so disposeBuffers cannot free a block under the
    // handler; the buffer switches take the same (recursive) lock.
    EnterCriticalSection(&parent->callbackLock);
    BOOL halted = FALSE;
    for (;;) {
        ULONG closed = 0;
        ULONG open = 0;
        ULONG stopped = 0;
        BOOL idle = FALSE;
        for (ULONG i = 0; i < kAsioSlots && !idle; ++i) {
            CDevOne& unit = slots[i];
            if (!unit.IsOpen()) {
                ++closed;
                continue;
            }
            SharedBufferHeader* header = unit.Header();
            if (header == nullptr) {
                idle = TRUE;
                break;
            }
            ++open;
            if (header->driverStopped == 1) {
                // Stopped by the kernel driver, not acknowledging the host's stop: a late
                // output-ready halted the engine, which restarts the rings.
                halted = halted || (header->clientStopped == 0 && parent->started != 0);
                memset(unit.PrivateBase(), 0, unit.PrivateUsableBytes());
                header->clientStopped = 1;
                unit.running = 0;
                ++stopped;
            } else if (header->driverPeriod == header->clientPeriod) {
                idle = TRUE;
            } else {
                unit.running = 1;
            }
        }
        if (idle || closed == kAsioSlots || stopped == open) {
            break;
        }
        CDevOne* unit = Master();
        if (unit == nullptr || !unit->IsOpen()) {
            break;
        }
        PositionBlock position = {0, timeGetTime(), 0, 0};
        if (!unit->Request(IOCTL_ASIO_GET_POSITION, &position, sizeof(position))) {
            break;
        }
        uint64_t missed = PeriodsMissed(position);
        parent->driverPeriodTime = position.periodTimeMs;
        parent->driverPeriodIndex = position.periodIndex;
        ++periodReadings;
        if (missed != 0) {
            SkipPeriods(missed);
        }
        if (!AdvanceClientPeriods()) {
            break;
        }
        BOOL more = TRUE;
        for (ULONG c = MasterClientPeriod(); more && c != parent->driverPeriodIndex &&
                                             (c + 1) % kAsioPeriodsPerRing != parent->driverPeriodIndex;
             c = MasterClientPeriod()) {
            BufferSwitch(TRUE);
            more = AdvanceClientPeriods();
        }
        if (!more) {
            break;
        }
        BufferSwitch(FALSE);
    }
    LeaveCriticalSection(&parent->callbackLock);
    // The restarted engine plays the outputs from a new start: the round trip the host measured
    // may be a frame off from then on, so the host is asked for a reset (outside callbackLock,
    // as every request is: it takes apiLock first).
    if (halted && parent->ReadFlag(parent->resetPending) == 0) {
        parent->RequestReset();
    }
}

ASIOError AsioOurs::start()
{
    EnterCriticalSection(&apiLock);
    ASIOError result = ASE_OK;
    if (unitSet.unitCount == 0) {
        result = ASE_NotPresent;
    } else if (bufferSize == 0) {
        result = ASE_InvalidMode;
    } else if (ReadFlag(resetPending) != 0 || ReadFlag(sizeMismatch) != 0 ||
               ReadFlag(rateChangedWhileLive) != 0 || ReadFlag(unitLost) != 0) {
        RequestReset();
        result = ASE_InvalidMode;
    } else {
        if (started != 0) {
            stop();
        }
        InterlockedExchange(&lastResult, 0);
        unitSet.StartSequence();
        BOOL ok = TRUE;
        for (ULONG i = 0; i < kAsioSlots && ok; ++i) {
            CDevOne& unit = unitSet.slots[i];
            if (!unit.IsOpen()) {
                continue;
            }
            StartRequest attach = {0, 0, 0, 0, 0};
            if (!unit.Request(IOCTL_ASIO_START, &attach, sizeof(attach))) {
                unit.running = 0;
                ok = FALSE;
            }
        }
        CDevOne* unit = unitSet.Master();
        if (ok && unit != nullptr && unit->IsOpen()) {
            StartRequest arm = {0, 0, 1, 0, HandleField(unitSet.sessionEvents[kPeriodEventIndex])};
            if (!unit->Request(IOCTL_ASIO_START, &arm, sizeof(arm))) {
                unit->running = 0;
                ok = FALSE;
            }
        }
        if (!ok) {
            unitSet.StopSequence();
            stop();
            result = ASE_NotPresent;
        }
    }
    LeaveCriticalSection(&apiLock);
    return Store(result);
}

ASIOError AsioOurs::stop()
{
    ASIOError result = ASE_OK;
    if (unitSet.unitCount == 0) {
        result = ASE_NotPresent;
    } else if (bufferSize == 0) {
        result = ASE_InvalidMode;
    } else {
        InterlockedExchange(&lastResult, 0);
        EnterCriticalSection(&callbackLock);
        started = 0;
        LeaveCriticalSection(&callbackLock);
        unitSet.StopSequence();
    }
    return Store(result);
}

ASIOError AsioOurs::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (unitSet.unitCount == 0) {
        return Store(ASE_NotPresent);
    }
    if (sPos == nullptr || tStamp == nullptr) {
        return Store(ASE_InvalidParameter);
    }
    EnterCriticalSection(&positionLock);
    sPos->hi = (ULONG)(positionAtSwitch >> 32);
    sPos->lo = (ULONG)positionAtSwitch;
    tStamp->hi = (ULONG)(systemTime >> 32);
    tStamp->lo = (ULONG)systemTime;
    LeaveCriticalSection(&positionLock);
    return Store(ASE_OK);
}
