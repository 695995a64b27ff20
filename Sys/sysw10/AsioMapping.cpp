// The ASIO session's shared buffer: mapping the client's block into system space, laying out
// its rings, the positions kept in its header, the ring leads and the ASIO buffer size.
#include "AsioSession.h"
#include "StreamEngine.h"
#include "AdapterObject.h"
#include "SettingsService.h"

namespace {

// The client writes the header at any time: every field is read and written whole.
ULONG Get(const uint32_t* field)
{
    return *(const volatile uint32_t*)field;
}
void Put(uint32_t* field, ULONG value)
{
    *(volatile uint32_t*)field = value;
}
LONG GetSigned(const int32_t* field)
{
    return *(const volatile int32_t*)field;
}
void PutSigned(int32_t* field, LONG value)
{
    *(volatile int32_t*)field = value;
}

// A ring position counted from the start: wraps x ringBytes + offset.
LONG64 Position(LONG wraps, ULONG offset, ULONG ringBytes)
{
    return (LONG64)wraps * (LONG64)ringBytes + (LONG64)offset;
}

void Advance(uint32_t* offset, int32_t* wraps, ULONG ringBytes, ULONG bytes)
{
    ULONG64 moved = (ULONG64)Get(offset) + bytes;
    if (moved >= ringBytes) {
        moved -= ringBytes;
        PutSigned(wraps, (LONG)((ULONG)GetSigned(wraps) + 1));
    }
    Put(offset, (ULONG)moved);
}

BOOLEAN WriterNotBehind(const RingState* ring)
{
    LONG readWraps = GetSigned(&ring->readWraps);
    LONG writeWraps = GetSigned(&ring->writeWraps);
    if (readWraps == writeWraps) {
        return Get(&ring->writeOffset) >= Get(&ring->readOffset);
    }
    return Get(&ring->readOffset) >= Get(&ring->writeOffset);
}

BOOLEAN ReadFits(const RingState* ring, ULONG bytes)
{
    ULONG size = Get(&ring->ringBytes);
    LONG64 read = Position(GetSigned(&ring->readWraps), Get(&ring->readOffset), size);
    LONG64 write = Position(GetSigned(&ring->writeWraps), Get(&ring->writeOffset), size);
    return read + (LONG64)bytes <= write;
}

BOOLEAN WriteFits(const RingState* ring, ULONG bytes)
{
    ULONG size = Get(&ring->ringBytes);
    LONG64 read = Position(GetSigned(&ring->readWraps), Get(&ring->readOffset), size);
    LONG64 write = Position(GetSigned(&ring->writeWraps), Get(&ring->writeOffset), size);
    return write + (LONG64)bytes <= read + (LONG64)size;
}

void ClearPositions(RingState* ring)
{
    Put(&ring->readOffset, 0);
    PutSigned(&ring->readWraps, 0);
    Put(&ring->writeOffset, 0);
    PutSigned(&ring->writeWraps, 0);
}

ULONG RingStateOp(RingState* ring, ULONG k, ULONG a)
{
    switch (k) {
    case RING_SET_BYTES:
        Put(&ring->ringBytes, a);
        ClearPositions(ring);
        return 0;
    case RING_CLEAR_POSITIONS:
        ClearPositions(ring);
        return 0;
    case RING_GET_READ_OFFSET:
        return Get(&ring->readOffset);
    case RING_GET_WRITE_OFFSET:
        return Get(&ring->writeOffset);
    case RING_GET_READ_WRAPS:
        return (ULONG)GetSigned(&ring->readWraps);
    case RING_GET_WRITE_WRAPS:
        return (ULONG)GetSigned(&ring->writeWraps);
    case RING_GET_BYTES:
        return Get(&ring->ringBytes);
    case RING_SET_READ_OFFSET:
        if (a < Get(&ring->ringBytes)) {
            Put(&ring->readOffset, a);
        }
        return 0;
    case RING_SET_WRITE_OFFSET:
        if (a < Get(&ring->ringBytes)) {
            Put(&ring->writeOffset, a);
        }
        return 0;
    case RING_ADVANCE_READ:
        Advance(&ring->readOffset, &ring->readWraps, Get(&ring->ringBytes), a);
        return 0;
    case RING_ADVANCE_WRITE:
        Advance(&ring->writeOffset, &ring->writeWraps, Get(&ring->ringBytes), a);
        return 0;
    case RING_READ_FITS:
        return ReadFits(ring, a) ? 1 : 0;
    case RING_WRITE_FITS:
        return WriteFits(ring, a) ? 1 : 0;
    case RING_WRITER_NOT_BEHIND:
        return WriterNotBehind(ring) ? 1 : 0;
    default:
        return kRingNoCommand;
    }
}

// Lays the rings out from `base` (nullptr forgets them) and gives the nodes their rings.
void LayOutRings(AsioSession* session, UCHAR* base, ULONG periodFrames, ULONG ringFrames)
{
    StreamEngine* engine = session->engine;
    session->periodFrames = periodFrames;
    session->ringFrames = ringFrames;
    session->bytesPerSample = AsioSampleBytes(engine);
    ComputeRingLeads(engine, periodFrames, session->GetSessionRate(), &session->inputLead,
                     &session->outputLead);
    session->ringBase = base;
    ULONG ringBytes = base != nullptr ? ringFrames * session->bytesPerSample : 0;
    for (ULONG i = 0; i < kAsioInputRings; ++i) {
        session->nodes[i].Bind(session, &engine->mixer, i == 0 ? 1 : 0, 1,
                               base != nullptr ? base + (SIZE_T)i * ringBytes : nullptr, ringBytes,
                               session->bytesPerSample, session->inputLead);
    }
    for (ULONG j = 0; j < kAsioOutputRings; ++j) {
        session->nodes[kAsioPlaybackNodeBase + j].Bind(
            session, &engine->mixer, 0, 0,
            base != nullptr ? base + (SIZE_T)(kAsioInputRings + j) * ringBytes : nullptr, ringBytes,
            session->bytesPerSample, 0);
    }
}

// Makes `header` the one the ring service reads. Every reader holds the engine's packet lock
// (the unit's completions, its tick and the output-ready request) or the client-state lock
// (another unit's clock through the client table), and reads and writes through the header in
// one hold: changed under both, no reader still uses a header that is being forgotten.
void PublishHeader(AsioSession* session, SharedBufferHeader* header)
{
    KIRQL oldIrql = session->engine->AcquirePackets();
    KIRQL packetIrql = AcquireAsioClients();
    session->header = header;
    ReleaseAsioClients(packetIrql);
    session->engine->ReleasePackets(oldIrql);
}

// Forgets the header, then unlocks the pages and frees the descriptor.
void ReleaseMapping(AsioSession* session)
{
    LayOutRings(session, nullptr, session->periodFrames, session->ringFrames);
    PublishHeader(session, nullptr);
    session->mappingFile = nullptr;
    if (session->mdl != nullptr) {
        MmUnlockPages(session->mdl);
        IoFreeMdl(session->mdl);
        session->mdl = nullptr;
    }
    if (session->holdsTimerResolution) {
        session->holdsTimerResolution = FALSE;
        session->engine->ReleaseTimerResolution();
    }
}

// The block's geometry fits: checked in 64 bits, so no client value can overflow the sum.
bool GeometryFits(ULONG dataOffset, ULONG periodFrames, ULONG ringFrames, ULONG bytesPerSample,
                  ULONG bufferBytes)
{
    if (dataOffset < kSharedHeaderBytes || periodFrames == 0 || ringFrames == 0) {
        return false;
    }
    ULONG64 needed = (ULONG64)dataOffset + (ULONG64)kAsioRings * ringFrames * bytesPerSample;
    return needed <= bufferBytes;
}

} // namespace

ULONG RingPositionService(PVOID context, ULONG command, ULONG a)
{
    SharedBufferHeader* header = static_cast<AsioSession*>(context)->header;
    if (command > RING_OUTPUT + RING_WRITER_NOT_BEHIND) {
        return kRingNoCommand;
    }
    if (header == nullptr) {
        // Not mapped: nothing is stopped, nothing moves.
        return 0;
    }
    RingState* in = &header->inputRing;
    RingState* out = &header->outputRing;
    switch (command) {
    case RING_NOT_BEHIND:
        return WriterNotBehind(in) && WriterNotBehind(out) ? 1 : 0;
    case RING_GET_DRIVER_FRAME:
        return Get(&header->driverFrame);
    case RING_SET_DRIVER_FRAME:
        Put(&header->driverFrame, a);
        return 0;
    case RING_DRIVER_CAN_MOVE:
        return ReadFits(out, a) && WriteFits(in, a) ? 1 : 0;
    case RING_CLIENT_CAN_MOVE:
        return WriteFits(out, a) && ReadFits(in, a) ? 1 : 0;
    case RING_BOTH_STOPPED:
        return Get(&header->driverStopped) == 1 && Get(&header->clientStopped) == 1 ? 1 : 0;
    case RING_EITHER_STOPPED:
        return Get(&header->driverStopped) == 1 || Get(&header->clientStopped) == 1 ? 1 : 0;
    case RING_CLIENT_STOPPED:
        return Get(&header->clientStopped) == 1 ? 1 : 0;
    case RING_DRIVER_STOPPED:
        return Get(&header->driverStopped) == 1 ? 1 : 0;
    case RING_MARK_CLIENT_STOPPED:
        Put(&header->clientStopped, 1);
        return 0;
    case RING_MARK_DRIVER_STOPPED:
        Put(&header->driverStopped, 1);
        return 0;
    case RING_CLEAR_STOPPED:
        Put(&header->driverStopped, 0);
        Put(&header->clientStopped, 0);
        return 0;
    case RING_CLEAR_ALL:
        Put(&header->driverFrame, 0);
        Put(&header->driverStopped, 0);
        Put(&header->clientStopped, 0);
        Put(&header->driverPeriod, 0);
        Put(&header->clientPeriod, 0);
        ClearPositions(in);
        ClearPositions(out);
        return 0;
    case RING_RAISE_DRIVER_PERIOD:
        Put(&header->driverPeriod, (Get(&header->driverPeriod) + 1) % kAsioPeriodsPerRing);
        return Get(&header->driverPeriod);
    case RING_RAISE_CLIENT_PERIOD:
        Put(&header->clientPeriod, (Get(&header->clientPeriod) + 1) % kAsioPeriodsPerRing);
        return Get(&header->clientPeriod);
    case RING_GET_DRIVER_PERIOD:
        return Get(&header->driverPeriod);
    case RING_GET_CLIENT_PERIOD:
        return Get(&header->clientPeriod);
    case RING_CLEAR_DRIVER_PERIOD:
        Put(&header->driverPeriod, 0);
        return 0;
    case RING_CLEAR_CLIENT_PERIOD:
        Put(&header->clientPeriod, 0);
        return 0;
    case RING_GET_DATA_OFFSET:
        return Get(&header->dataOffset);
    default:
        if (command < RING_OUTPUT) {
            return RingStateOp(in, command - RING_INPUT, a);
        }
        return RingStateOp(out, command - RING_OUTPUT, a);
    }
}

ULONG AsioSampleBytes(StreamEngine* engine)
{
    GlobalSettings* settings = engine->binding->settings;
    if (settings == nullptr) {
        return 4;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    ULONG samples32 = settings->active.asio32BitSamples;
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    return samples32 != 0 ? 4 : 2;
}

ULONG ComputeRingLeads(StreamEngine* engine, ULONG periodFrames, ULONG rate, ULONG* inputLead,
                       ULONG* outputLead)
{
    *inputLead = 0;
    *outputLead = 0;
    const SettingsServicePair& service = engine->binding->settingsService;
    if (service.function == nullptr) {
        return 0;
    }
    BOOLEAN lowLatency = (LONG)SettingsCommand(engine, SETTINGS_GET_LOW_LATENCY) > 0;
    ULONG command = lowLatency ? SETTINGS_LOW_LATENCY_LEADS : SETTINGS_STREAM_LATENCY_PAIR;
    return (ULONG)service.function(service.context, command, periodFrames, rate, inputLead, outputLead);
}

ULONG AsioBufferFrames(StreamEngine* engine, ULONG rate)
{
    GlobalSettings* settings = engine->binding->settings;
    if (settings == nullptr) {
        return 0;
    }
    BOOLEAN lowLatency = (LONG)SettingsCommand(engine, SETTINGS_GET_LOW_LATENCY) > 0;
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    ULONG index = BufSizeIndex(settings->active.bufSize2);
    int line = LowLatencyRateLine(rate);
    LONG size = -1;
    if (lowLatency && line >= 0) {
        size = settings->timing.LowLatencyAsioBufferSizeTable[line][index];
    } else if (!lowLatency && rate <= 384000) {
        ULONG row = rate <= 48000 ? 0 : rate <= 96000 ? 1 : rate <= 192000 ? 2 : 3;
        size = settings->timing.AsioBufferSizeTable[row][index];
    }
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    if (size < 0) {
        // Signed 32-bit arithmetic as the clients compute it; a rate beyond it wraps as theirs
        // does. The wrapping steps are done unsigned, where a wrap is defined.
        LONG rounded = (LONG)((ULONG)rate * 34u + 9999u);
        size = (rounded / 10000 + 15) / 16 * 16;
    }
    return (ULONG)size;
}

namespace {

ULONG MapBlock(AsioSession* session, const BufferMapRequest* request)
{
    if (request == nullptr) {
        return 0;
    }
    if (session->mdl != nullptr) {
        if (session->nodeSet.attached != 0) {
            StopRequest stop = {};
            AsioStop(session, &stop);
        }
        ReleaseMapping(session);
    }
    // The header is read in place, so the block must be aligned for it (global memory always is).
    if (request->bufferBytes < kSharedHeaderBytes || request->bufferAddress == 0 ||
        request->bufferAddress != (ULONG64)(ULONG_PTR)request->bufferAddress ||
        request->bufferAddress % alignof(SharedBufferHeader) != 0) {
        return 0;
    }
    PMDL mdl =
        IoAllocateMdl((PVOID)(ULONG_PTR)request->bufferAddress, request->bufferBytes, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        return 0;
    }
    if (!NT_SUCCESS(LockCallerPages(mdl, UserMode, IoWriteAccess))) {
        IoFreeMdl(mdl);
        return 0;
    }
    session->mdl = mdl;
    PVOID address = (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0
                        ? mdl->MappedSystemVa
                        : MapLockedPagesNoExecute(mdl);
    if (address == nullptr) {
        ReleaseMapping(session);
        return 0;
    }
    SharedBufferHeader* header = (SharedBufferHeader*)address;
    ULONG bytesPerSample = AsioSampleBytes(session->engine);
    // The offset is read once and that value checked: the client may rewrite its header at any time.
    ULONG dataOffset = Get(&header->dataOffset);
    if (!GeometryFits(dataOffset, request->periodFrames, request->ringFrames, bytesPerSample,
                      request->bufferBytes)) {
        ReleaseMapping(session);
        return 0;
    }
    PublishHeader(session, header);
    LayOutRings(session, (UCHAR*)address + dataOffset, request->periodFrames, request->ringFrames);
    BufferSizeBlock sizes;
    ULONG frames = AsioBufferFrames(session->engine, session->GetSessionRate());
    sizes.minFrames = frames;
    sizes.maxFrames = frames;
    sizes.preferredFrames = frames;
    sizes.granularity = 0;
    ClientStateService(&g_AsioClients, CLIENTS_STORE_PERIOD_INFO, request->periodFrames, (ULONG_PTR)&sizes,
                       nullptr, 0);
    RtlZeroMemory(session->ringBase, (SIZE_T)kAsioRings * request->ringFrames * bytesPerSample);
    return 1;
}

} // namespace

// While a block is mapped the session holds the unit's 1 ms timer resolution. A new resolution
// takes effect only at the next tick of the old one (up to 15.6 ms later), and the interrupt
// time the periods are stamped with, like the client's multimedia clock, moves only at ticks:
// taken when the first node attaches at the start, it left the session's first stamps standing
// still. Taken when the client creates its buffers, it is in force by the time the client
// starts. A replaced mapping keeps the hold.
ULONG MapSharedBuffer(AsioSession* session, const BufferMapRequest* request, PFILE_OBJECT file)
{
    PAGED_CODE();
    BOOLEAN held = session->holdsTimerResolution;
    session->holdsTimerResolution = FALSE;
    ULONG mapped = MapBlock(session, request);
    BOOLEAN mappedNow = session->mdl != nullptr;
    // The mapping is the file's: its cleanup unlocks the pages before the process's address
    // space goes.
    session->mappingFile = mappedNow ? file : nullptr;
    if (mappedNow && !held) {
        session->engine->AcquireTimerResolution();
    } else if (!mappedNow && held) {
        session->engine->ReleaseTimerResolution();
    }
    session->holdsTimerResolution = mappedNow;
    return mapped;
}

ULONG UnmapSharedBuffer(AsioSession* session)
{
    PAGED_CODE();
    // A session still attached stops as IOCTL_ASIO_STOP with 0 does, so that its client-table
    // slot does not hold the other units' published period at a ring that is gone.
    StopRequest stop = {};
    AsioStop(session, &stop);
    ReleaseMapping(session);
    return 1;
}
