// Starting and stopping the streams, the halt, and the engine's rate.
#include "AdapterObject.h"
#include "StreamEngine.h"
#include "UsbPipe.h"

namespace {

ULONG ReadBindingRate(ConfigBinding* binding, ULONG* wanted)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&binding->bindingLock, &oldIrql);
    ULONG current = binding->currentRate;
    if (wanted != nullptr) {
        *wanted = binding->wantedRate;
    }
    KeReleaseSpinLock(&binding->bindingLock, oldIrql);
    return current;
}

void PrepareForRate(StreamEngine* engine, ULONG rate)
{
    ConfigBinding* binding = engine->binding;
    SetTimingForRate(&engine->timing, rate, binding->highSpeed);
    InterlockedExchange(&engine->halted, 0);
    engine->dropout = 0;
    engine->recovery = 0;
    SettingsCommand(engine, SETTINGS_FREE_UNIT_SLOTS, engine->unitIndex);
    SettingsCommand(engine, SETTINGS_SET_STREAM_STATE, engine->unitIndex, 0);
    engine->outputStarted = 0;
    engine->joinOffset = 0;
    engine->joinWaits = 0;
    engine->nextPlaybackFrame = 0;
    engine->nextCaptureFrame = 0;
    engine->mixer.playbackStride = rate == 192000 ? 8 : 16;
    engine->mixer.captureStride = rate == 192000 ? 8 : 24;
    // "Command 33 in low-latency mode, 4 otherwise" names settings commands: the period of
    // PeriodMsTable[bufSize2] (and its count, command 5) outside low-latency mode, not 4 ms.
    BOOLEAN lowLatency = (LONG)SettingsCommand(engine, SETTINGS_GET_LOW_LATENCY) > 0;
    engine->lowLatency = lowLatency ? 1 : 0;
    KIRQL oldIrql = engine->AcquirePackets();
    EmptyQueues(engine);
    engine->ReleasePackets(oldIrql);
    engine->periodMs = SettingsCommand(engine, lowLatency ? SETTINGS_LL_PERIOD_MS : SETTINGS_PERIOD_MS);
    engine->periodCount =
        SettingsCommand(engine, lowLatency ? SETTINGS_LL_PERIOD_COUNT : SETTINGS_PERIOD_COUNT);
    // The high-bandwidth bits of wMaxPacketSize are no part of the size.
    engine->captureMaxPacket = binding->rates.captureMaxPacket[RateTableIndex(rate)] & 0x7FF;
}

} // namespace

ULONG RunningRate(StreamEngine* engine)
{
    return ReadBindingRate(engine->binding, nullptr);
}

ULONG IsStreaming(StreamEngine* engine)
{
    return InterlockedCompareExchange(&engine->mode, 0, 0) != 0 ? 1 : 0;
}

ULONG HaltEngine(StreamEngine* engine)
{
    InterlockedExchange(&engine->halted, 1);
    // A halted unit has no grid to join: another unit's start does not wait for it.
    SettingsCommand(engine, SETTINGS_FREE_CAPTURE_SLOT, engine->unitIndex);
    // Whatever halted it, the unit's ASIO session comes back in step with the other units'.
    ResyncAsioSession(engine);
    KeSetEvent(&engine->captureStarted, IO_NO_INCREMENT, FALSE);
    return (ULONG)InterlockedCompareExchange(&engine->halted, 0, 0);
}

ULONG StartStreaming(StreamEngine* engine)
{
    PAGED_CODE();
    PrepareForRate(engine, RunningRate(engine));
    if (engine->periodMs == 0 || engine->periodMs == (ULONG)-1 || engine->periodCount == 0 ||
        engine->periodCount > kRecordsPerSet || !PrepareIsoSets(engine)) {
        return 0;
    }
    TransferSetRestart(&engine->captureSet);
    TransferSetRestart(&engine->playbackSet);
    if (!SelectForRate(engine->capturePipe) || !SelectForRate(engine->playbackPipe)) {
        ReturnToIdle(engine->capturePipe);
        ReturnToIdle(engine->playbackPipe);
        RefreshHandle(engine->capturePipe);
        RefreshHandle(engine->playbackPipe);
        FreeIsoRequests(engine);
        return 0;
    }
    RefreshHandle(engine->capturePipe);
    RefreshHandle(engine->playbackPipe);
    if (!Prime(engine)) {
        StopStreaming(engine);
        return 0;
    }
    return 1;
}

void StopStreaming(StreamEngine* engine)
{
    PAGED_CODE();
    // The completions and the tick read the flag under the packet lock.
    KIRQL oldIrql = engine->AcquirePackets();
    engine->outputStarted = 0;
    engine->ReleasePackets(oldIrql);
    struct
    {
        TransferSet* set;
        UsbPipe* pipe;
    } sets[] = {{&engine->captureSet, engine->capturePipe}, {&engine->playbackSet, engine->playbackPipe}};
    for (auto& entry : sets) {
        TransferSetStop(entry.set);
        ReturnToIdle(entry.pipe);
        RefreshHandle(entry.pipe);
    }
    oldIrql = engine->AcquirePackets();
    SettingsCommand(engine, SETTINGS_FREE_UNIT_SLOTS, engine->unitIndex);
    engine->ReleasePackets(oldIrql);
    // A start waiting for the capture stream returns.
    KeSetEvent(&engine->captureStarted, IO_NO_INCREMENT, FALSE);
    oldIrql = engine->AcquirePackets();
    EmptyQueues(engine);
    engine->ReleasePackets(oldIrql);
    FreeIsoRequests(engine);
    InterlockedExchange(&engine->halted, 0);
    engine->dropout = 0;
    engine->recovery = 0;
}

ULONG SetEngineRate(StreamEngine* engine, ULONG rate)
{
    PAGED_CODE();
    ConfigBinding* binding = engine->binding;
    KIRQL oldIrql;
    KeAcquireSpinLock(&binding->bindingLock, &oldIrql);
    binding->wantedRate = rate;
    ULONG current = binding->currentRate;
    if (rate == current) {
        KeReleaseSpinLock(&binding->bindingLock, oldIrql);
        return 0;
    }
    if (!IsStreaming(engine)) {
        binding->currentRate = rate;
        KeReleaseSpinLock(&binding->bindingLock, oldIrql);
        return 1;
    }
    KeReleaseSpinLock(&binding->bindingLock, oldIrql);
    // Only a running engine whose only client is the peak stream changes its rate. The new rate
    // is the engine's from the decision on, in the same hold of the packet lock: this may run
    // without the node-set mutex (the clock check), and a client that joins now must find the
    // rate it joins at (the wave pins compare it with their own).
    oldIrql = engine->AcquirePackets();
    BOOLEAN peakOnly = engine->mixer.nodeCount == 0 && engine->mixer.peakStreamCount != 0;
    if (peakOnly) {
        KIRQL bindingIrql;
        KeAcquireSpinLock(&binding->bindingLock, &bindingIrql);
        binding->currentRate = binding->wantedRate;
        KeReleaseSpinLock(&binding->bindingLock, bindingIrql);
    }
    engine->ReleasePackets(oldIrql);
    if (!peakOnly) {
        return 0;
    }
    StopStreaming(engine);
    // A client may have joined the running engine meanwhile (it finds the new rate) and the peak
    // stream gone without stopping it: the engine starts again for whichever client it has.
    oldIrql = engine->AcquirePackets();
    BOOLEAN stillHeld = engine->mixer.nodeCount != 0 || engine->mixer.peakStreamCount != 0;
    engine->ReleasePackets(oldIrql);
    if (stillHeld) {
        InterlockedExchange(&engine->mode, StartStreaming(engine) != 0 ? 1 : 0);
    } else {
        InterlockedExchange(&engine->mode, 0);
    }
    return 1;
}
