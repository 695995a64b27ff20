// The unit's entry points into its streaming engine: set-up at the device start, power
// commands, the tick, the stream-activity test, the parameter block's link and the teardown.
#include "AdapterObject.h"
#include "UnitHandlers.h"

namespace {

BOOLEAN EngineReady(UsbDevice* usbDevice)
{
    return InterlockedCompareExchange(&usbDevice->engine.initialised, 0, 0) != 0;
}

} // namespace

ULONG StartStreamEngine(AdapterObject* adapter)
{
    PAGED_CODE();
    UsbDevice* usbDevice = &adapter->usbDevice;
    StreamEngine* engine = &usbDevice->engine;
    InitEngine(engine, &usbDevice->playbackPipe, &usbDevice->capturePipe, &usbDevice->binding,
               &usbDevice->timerUse, usbDevice->unitIndex, usbDevice);
    // The ASIO session's watcher and teardown take the unit's request gate.
    engine->asioSession.adapter = adapter;
    // The wave filters follow the rate changes the clock manager makes from now on.
    WaveSetInit(&usbDevice->waveSet, engine);
    engine->waveSet = &usbDevice->waveSet;
    engine->clock.waveSet = &usbDevice->waveSet;
    if (!AllocateTransferBuffers(engine, kTransferBufferBytes)) {
        return 0;
    }
    return StartWorker(engine);
}

ULONG EnginePowerCommand(UsbDevice* usbDevice, ULONG command)
{
    PAGED_CODE();
    if (!EngineReady(usbDevice)) {
        return 0;
    }
    StreamEngine* engine = &usbDevice->engine;
    engine->AcquireNodeSet();
    ULONG result = PostPowerCommand(engine, command);
    engine->ReleaseNodeSet();
    return result;
}

void StopStreamEngine(UsbDevice* usbDevice)
{
    PAGED_CODE();
    EngineTeardown(&usbDevice->engine);
}

void EngineTick(UsbDevice* usbDevice, ULONG elapsed)
{
    // The tick runs only in unit state 1: after a wake from sleep the unit stays in state 2
    // until its D0, and the engine's restart counter and clock check wait with it.
    if (EngineReady(usbDevice)) {
        EngineTimingTick(&usbDevice->engine, elapsed);
    }
}

BOOLEAN EngineStreamsActive(UsbDevice* usbDevice)
{
    return EngineReady(usbDevice) && IsStreaming(&usbDevice->engine);
}

IPeakStreamEngine* EngineParamLink(UsbDevice* usbDevice)
{
    return EngineReady(usbDevice) ? &usbDevice->engine : nullptr;
}
