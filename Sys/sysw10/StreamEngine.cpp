// The streaming engine's set-up, its transfer buffers and its teardown.
#include "StreamEngine.h"
#include "AdapterObject.h"

namespace {

// Wraps each record of one pipe in its EngineTransfer and hands the records to the set. `records`
// and `transfers` must each hold kRecordsPerSet entries.
void InitSet(StreamEngine* engine, TransferSet* set, EngineTransfer transfers[], IsoRecord* records[],
             UsbPipe* pipe)
{
    // The same records seen through their TransferRecord base, the type that PrepareRecords and
    // TransferSetInit take.
    TransferRecord* all[kRecordsPerSet];
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        all[i] = records[i];
        EngineTransfer* transfer = &transfers[i];
        // Zeroing first leaves handoff at kTransferIdle (0), next and handler at nullptr and every
        // counter at 0 before the links are set.
        RtlZeroMemory(transfer, sizeof(*transfer));
        transfer->record = records[i];
        transfer->engine = engine;
        transfer->set = set;
        transfer->index = i;
        // The DPC's context is the transfer itself, so EngineTransferDpc can find the transfer
        // whose completion the sender deferred.
        KeInitializeDpc(&transfer->completionDpc, EngineTransferDpc, transfer);
    }
    PrepareRecords(all, kRecordsPerSet);
    TransferSetInit(set, pipe, all, kRecordsPerSet);
}

// Resets the mixer to no nodes, silent zero buffers and cleared peaks, and links it to the engine.
// engine->binding must already be set, which InitEngine does before calling here.
void InitMixer(StreamEngine* engine)
{
    NodeMixer* mixer = &engine->mixer;
    RtlZeroMemory(mixer->lists, sizeof(mixer->lists));
    mixer->nodeCount = 0;
    mixer->peakStreamCount = 0;
    RtlZeroMemory(mixer->zeroSamples, sizeof(mixer->zeroSamples));
    RtlZeroMemory(mixer->zeroBytes, sizeof(mixer->zeroBytes));
    mixer->playbackStride = 16;
    mixer->captureStride = 24;
    mixer->peakFlag = 0;
    mixer->peakEvent = nullptr;
    RtlZeroMemory(mixer->peaks, sizeof(mixer->peaks));
    mixer->binding = engine->binding;
    // The mixer keeps a pointer to the engine's clock manager, which InitClockManager fills in
    // later in InitEngine.
    mixer->clock = &engine->clock;
    mixer->engine = engine;
    KeInitializeSpinLock(&mixer->packetLock);
}

} // namespace

// Forwards a command to the binding's settings service and returns its result cut to 32 bits.
// Without a registered service it returns (ULONG)-1, which is 0xFFFFFFFF.
ULONG SettingsCommand(StreamEngine* engine, ULONG command, ULONG64 a, ULONG b)
{
    const SettingsServicePair& service = engine->binding->settingsService;
    if (service.function == nullptr) {
        return (ULONG)-1;
    }
    return (ULONG)service.function(service.context, command, a, b, nullptr, nullptr);
}

void InitEngine(StreamEngine* engine, UsbPipe* playbackPipe, UsbPipe* capturePipe, ConfigBinding* binding,
                TimerResolutionUse* timerUse, ULONG unitIndex, UsbDevice* usbDevice)
{
    PAGED_CODE();
    engine->binding = binding;
    engine->usbDevice = usbDevice;
    engine->timerUse = timerUse;
    engine->unitIndex = unitIndex;
    engine->playbackPipe = playbackPipe;
    engine->capturePipe = capturePipe;
    EngineTimingInit(&engine->timing);
    // One array of record pointers is filled for playback, passed to InitSet, and then refilled
    // for capture.
    IsoRecord* records[kRecordsPerSet];
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        records[i] = &engine->playbackRecords[i];
    }
    InitSet(engine, &engine->playbackSet, engine->playback, records, playbackPipe);
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        records[i] = &engine->captureRecords[i];
    }
    InitSet(engine, &engine->captureSet, engine->capture, records, capturePipe);
    InitMixer(engine);
    engine->halted = 0;
    engine->dropout = 0;
    engine->recovery = 0;
    engine->outputStarted = 0;
    engine->joinOffset = 0;
    engine->joinWaits = 0;
    KeInitializeEvent(&engine->captureStarted, NotificationEvent, FALSE);
    KeInitializeEvent(&engine->streamAck, NotificationEvent, FALSE);
    KeInitializeEvent(&engine->powerAck, NotificationEvent, FALSE);
    KeInitializeSpinLock(&engine->flagsLock);
    engine->flags = 0;
    // A synchronization event that starts signalled means the mutex starts free. Each wait takes
    // it and resets the event automatically.
    KeInitializeEvent(&engine->nodeSetMutex, SynchronizationEvent, TRUE);
    engine->mode = 0;
    engine->powerState = kPowerStateRunning;
    engine->buffersAllocated = 0;
    WorkerThreadInit(&engine->worker);
    engine->worker.target = {};
    // The wave subdevice set is not built yet: none.
    engine->waveSet = nullptr;
    AsioSessionInit(&engine->asioSession, engine, unitIndex);
    // Both sinks name the session embedded in the engine, so AsioSessionInit must run before these
    // lines.
    engine->asio = &engine->asioSession;
    engine->asioLowLatency = &engine->asioSession;
    engine->lowLatency = 0;
    engine->maxTransferFrames = 0;
    engine->captureHead = engine->captureTail = nullptr;
    engine->playbackHead = engine->playbackTail = nullptr;
    engine->firstToFill = nullptr;
    // The clock manager gets waveSet while it is still nullptr, and gets the asio sink set just
    // above.
    InitClockManager(&engine->clock, unitIndex, engine, engine->waveSet, engine->asio, binding);
    // The flag is set last, with an interlocked write, so EngineTeardown only acts on an engine
    // that has been fully set up.
    InterlockedExchange(&engine->initialised, 1);
}

// Rounds the size up to whole pages and gives every playback record, then every capture record, a
// contiguous buffer. With 4 KB pages, kTransferBufferBytes (81920) stays 81920, while 5000 would
// become 8192. If any allocation fails, both arrays are freed and the function returns 0.
ULONG AllocateTransferBuffers(StreamEngine* engine, ULONG bytes)
{
    PAGED_CODE();
    ULONG rounded = (ULONG)ROUND_TO_PAGES(bytes);
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        if (!engine->playbackRecords[i].AllocateContiguousBuffer(rounded)) {
            FreeTransferBuffers(engine);
            return 0;
        }
    }
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        if (!engine->captureRecords[i].AllocateContiguousBuffer(rounded)) {
            FreeTransferBuffers(engine);
            return 0;
        }
    }
    engine->buffersAllocated = 1;
    return 1;
}

// Frees the buffers of both arrays together and clears buffersAllocated. AllocateTransferBuffers
// also calls it after a partial allocation.
void FreeTransferBuffers(StreamEngine* engine)
{
    PAGED_CODE();
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        engine->playbackRecords[i].FreeContiguousBuffer();
        engine->captureRecords[i].FreeContiguousBuffer();
    }
    engine->buffersAllocated = 0;
}

void EngineTeardown(StreamEngine* engine)
{
    PAGED_CODE();
    // A compare-exchange of 0 with 0 reads the flag atomically without changing it. Because the
    // flag is cleared at the end, a repeated teardown returns here.
    if (InterlockedCompareExchange(&engine->initialised, 0, 0) == 0) {
        return;
    }
    // The ASIO session goes first, while the worker still runs the detach's stop: its watcher
    // ends, its client's slot and mapping are released and its unit event is set.
    AsioSessionTeardown(&engine->asioSession);
    // The node-set mutex is held while the power exit is posted, the worker stops and the requests
    // and buffers are freed.
    engine->AcquireNodeSet();
    // Whether the worker had started is read before the exit command is posted. The command itself
    // is posted in either case and its result is ignored.
    BOOLEAN hadWorker = engine->worker.started != 0;
    PostPowerCommand(engine, kPowerExit);
    if (hadWorker) {
        WorkerThreadStop(&engine->worker);
    }
    // Without a worker the streams never ran; what a failed start left is freed here.
    FreeIsoRequests(engine);
    FreeTransferBuffers(engine);
    engine->ReleaseNodeSet();
    // The clock's status pipe is torn down after the node-set mutex is released.
    TeardownStatusPipe(&engine->clock);
    InterlockedExchange(&engine->initialised, 0);
}
