// The unit's kernel ASIO session: the client's shared buffer mapped into system space, its rings
// and positions, the session clock that counts and stamps periods, the session states with the
// start of several units in step, the registered events and the watcher of the client's
// streaming thread. One per unit, in its StreamEngine.
#pragma once

#include "AsioClients.h"
#include "EngineLinks.h"
#include "StreamNodes.h"

class StreamEngine;
struct AdapterObject;

// Session states.
constexpr LONG kAsioDetached = 0;
constexpr LONG kAsioAttached = 1; // waiting for the period event to be armed
constexpr LONG kAsioResync = 2;   // after a transfer error
constexpr LONG kAsioWaiting = 3;  // until every attached unit is ready
constexpr LONG kAsioRunning = 4;

// Low-latency sync states.
constexpr ULONG kAsioSyncNone = 0;
constexpr ULONG kAsioSyncWaiting = 1;
constexpr ULONG kAsioSyncCaptureStarted = 2;

// 16 capture nodes (six used, node 0 the clock), 16 spare, 16 playback nodes (four used), 16
// spare.
constexpr ULONG kAsioNodeGroup = 16;
constexpr ULONG kAsioNodes = 4 * kAsioNodeGroup;
constexpr ULONG kAsioPlaybackNodeBase = 2 * kAsioNodeGroup;

// RingPositionService commands (20 + k: the input ring, 34 + k: the output ring).
constexpr ULONG RING_NOT_BEHIND = 0;
constexpr ULONG RING_GET_DRIVER_FRAME = 1;
constexpr ULONG RING_SET_DRIVER_FRAME = 2;
constexpr ULONG RING_DRIVER_CAN_MOVE = 3;
constexpr ULONG RING_CLIENT_CAN_MOVE = 4;
constexpr ULONG RING_BOTH_STOPPED = 5;
constexpr ULONG RING_EITHER_STOPPED = 6;
constexpr ULONG RING_CLIENT_STOPPED = 7;
constexpr ULONG RING_DRIVER_STOPPED = 8;
constexpr ULONG RING_MARK_CLIENT_STOPPED = 9;
constexpr ULONG RING_MARK_DRIVER_STOPPED = 10;
constexpr ULONG RING_CLEAR_STOPPED = 11;
constexpr ULONG RING_CLEAR_ALL = 12;
constexpr ULONG RING_RAISE_DRIVER_PERIOD = 13;
constexpr ULONG RING_RAISE_CLIENT_PERIOD = 14;
constexpr ULONG RING_GET_DRIVER_PERIOD = 15;
constexpr ULONG RING_GET_CLIENT_PERIOD = 16;
constexpr ULONG RING_CLEAR_DRIVER_PERIOD = 17;
constexpr ULONG RING_CLEAR_CLIENT_PERIOD = 18;
constexpr ULONG RING_GET_DATA_OFFSET = 19;
constexpr ULONG RING_INPUT = 20;
constexpr ULONG RING_OUTPUT = 34;
// The per-ring commands, added to RING_INPUT or RING_OUTPUT.
constexpr ULONG RING_SET_BYTES = 0;
constexpr ULONG RING_CLEAR_POSITIONS = 1;
constexpr ULONG RING_GET_READ_OFFSET = 2;
constexpr ULONG RING_GET_WRITE_OFFSET = 3;
constexpr ULONG RING_GET_READ_WRAPS = 4;
constexpr ULONG RING_GET_WRITE_WRAPS = 5;
constexpr ULONG RING_GET_BYTES = 6;
constexpr ULONG RING_SET_READ_OFFSET = 7;
constexpr ULONG RING_SET_WRITE_OFFSET = 8;
constexpr ULONG RING_ADVANCE_READ = 9;
constexpr ULONG RING_ADVANCE_WRITE = 10;
constexpr ULONG RING_READ_FITS = 11;
constexpr ULONG RING_WRITE_FITS = 12;
constexpr ULONG RING_WRITER_NOT_BEHIND = 13;
constexpr ULONG kRingNoCommand = 0xFFFFFFFF;

class AsioSession final : public IAsioNodeSession, public IAsioClockSink, public IAsioLowLatencySink
{
public:
    // IAsioNodeSession: what its nodes call, under the engine's packet lock.
    void SessionClockSync(ULONG frameNumber) override;
    void SessionAdvance(ULONG frames) override;
    ULONG DriverFrame() override;
    BOOLEAN RingsActive() override;
    BOOLEAN LowLatency() override;
    BOOLEAN LowLatencyCaptureStarted() override;
    void MarkLowLatencyCaptureStarted() override;
    ULONG TargetFrame() override;

    // IAsioClockSink: what the engine and its clock manager call.
    BOOLEAN Attached() override;
    ULONG SessionRate() override;
    void RaiseRateChanged() override;
    void LowerStateForError() override;

    // IAsioLowLatencySink: what the low-latency paths call, under the engine's packet lock.
    ULONG SessionState() override;
    ULONG OutputFramesAvailable() override;
    void ConsumeOutput(ULONG frames) override;
    void MarkDriverStopped() override;

    // The driver-wide session rate; storing a changed one raises the rate-changed flag.
    ULONG GetSessionRate();
    void SetSessionRate(ULONG rate);
    // The rate the clock manager set on the device.
    ULONG GetDeviceRate();

    StreamEngine* engine;
    // The unit's adapter, whose reference the watcher holds and whose request gate it and the
    // teardown take.
    AdapterObject* adapter;
    // Set, under the request gate, once the unit's stop tore the session down: the session's
    // requests are refused from then on, as they are once the engine is gone.
    volatile LONG closed;
    ULONG unitIndex;
    volatile LONG state;
    volatile ULONG llSyncState;
    ULONG targetFrame;
    // At the last clock sync: the frame time (frame number less the bus-time offset) and the
    // driver frame.
    volatile ULONG syncFrameTime;
    volatile ULONG syncDriverFrame;
    // How far the counted frames reach: outside low-latency mode, once the transfer that the
    // clock sync began is counted, the frame time it ends at and the driver frame after it;
    // else the clock sync's own. Written under the client-state lock, as the sync's are.
    volatile ULONG countedFrameTime;
    volatile ULONG countedDriverFrame;
    ULONG busTimeOffset;

    // The unit event (referenced) and its registration value, and the status registration value
    // of the client when it registered this unit.
    PRKEVENT unitEvent;
    ULONG64 unitToken;
    ULONG64 clientStatusToken;
    // The files whose requests made the unit registration and the mapping (changed under the
    // request gate): the file's cleanup releases what it set up. Compared, never referenced:
    // each is forgotten by the cleanup of its file at the latest.
    PFILE_OBJECT unitFile;
    PFILE_OBJECT mappingFile;

    // The client-thread watcher: the client's thread (referenced), the watcher's own thread
    // (referenced), its stop event and the mutex around starting and stopping it (a
    // synchronization event, signalled when free).
    PKTHREAD clientThread;
    PKTHREAD watcherThread;
    volatile LONG watcherRunning;
    KEVENT watcherStop;
    KEVENT watcherMutex;

    NodeSet nodeSet;
    ULONG nodeBank;
    AsioNode nodes[kAsioNodes];

    // The mapping: the locked-pages descriptor, the header's system address and the rings.
    PMDL mdl;
    // The unit's timer resolution is held while a block is mapped (AsioMapping.cpp).
    BOOLEAN holdsTimerResolution;
    SharedBufferHeader* header;
    UCHAR* ringBase;
    ULONG periodFrames;
    ULONG ringFrames;
    ULONG bytesPerSample;
    // The session clock.
    ULONG driverFrame;
    ULONG nextBoundary;
    LONG boundaryCounter;
    ULONG inputLead;
    ULONG outputLead;
    ULONG framesPerMs;
    PeriodStamp stamp;
    KSPIN_LOCK stampLock;
};

// Set-up at the engine's set-up, and the unit's stop: the watcher stopped, the session detached
// and unmapped, the client table and the period event released, the unit event set and forgotten.
_IRQL_requires_max_(PASSIVE_LEVEL)
void AsioSessionInit(AsioSession* session, StreamEngine* engine, ULONG unitIndex);
_IRQL_requires_max_(PASSIVE_LEVEL)
void AsioSessionTeardown(AsioSession* session);

// The shared buffer (AsioMapping.cpp). Map answers 1, or 0 with no mapping left.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG MapSharedBuffer(AsioSession* session, const BufferMapRequest* request, PFILE_OBJECT file);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG UnmapSharedBuffer(AsioSession* session);
// The header's positions; context is the session. Without a mapping every command answers 0
// (above 47: 0xFFFFFFFF).
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG RingPositionService(PVOID context, ULONG command, ULONG a);
// The leads of the rings for a period size and rate; 1, or 0 when there are none.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG ComputeRingLeads(StreamEngine* engine, ULONG periodFrames, ULONG rate, ULONG* inputLead,
                       ULONG* outputLead);
// The ASIO buffer size for a rate with the active settings.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG AsioBufferFrames(StreamEngine* engine, ULONG rate);
// Bytes per sample in the rings: 4 with asio32BitSamples, else 2.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG AsioSampleBytes(StreamEngine* engine);

// The session clock (AsioClock.cpp), under the engine's packet lock or the client-state lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
void SessionStart(AsioSession* session);
// The rings restarted at `position`; the client's sides at the running units' client period, or
// at this unit's next boundary without one.
_IRQL_requires_max_(DISPATCH_LEVEL)
void SessionReset(AsioSession* session, ULONG position, const ULONG* clientPeriod);
_IRQL_requires_max_(DISPATCH_LEVEL)
void SessionCatchUp(AsioSession* session, ULONG frames);

// The requests of registration and session control (AsioRegistration.cpp); their statuses.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS AsioRegister(AsioSession* session, RegisterBlock* block, KPROCESSOR_MODE mode, PFILE_OBJECT file);
// STATUS_ACCESS_DENIED, with nothing changed, when a value names another file's unit
// registration or another process's master registration.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS AsioUnregister(AsioSession* session, RegisterBlock* block, PFILE_OBJECT file);
// The file's cleanup, with the request gate held: the unit registration, the mapping and the
// master registration the file made are released as its unregister and unmap would, the session
// detached from the engine first.
_IRQL_requires_max_(PASSIVE_LEVEL)
void AsioCleanupFile(AsioSession* session, PFILE_OBJECT file);
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS AsioStart(AsioSession* session, const StartRequest* request, KPROCESSOR_MODE mode);
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS AsioStop(AsioSession* session, const StopRequest* request);
_IRQL_requires_max_(PASSIVE_LEVEL)
void AsioGetPosition(PositionBlock* block);

// The engine's low-latency output step for IOCTL_ASIO_OUTPUT_READY, under the packet lock: the
// client's output at the current frame number and the capture data that has arrived copied to
// the input rings. 1 when the client's packet is late.
_IRQL_requires_(DISPATCH_LEVEL)
ULONG AsioOutputReady(StreamEngine* engine);
