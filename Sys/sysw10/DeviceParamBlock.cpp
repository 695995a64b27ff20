// The device-parameter block's life with its unit: construction, start, stop and release; the
// gate of every message; the notification of the registered client.
#include "DeviceParamBlock.h"
#include "AdapterObject.h"
#include "ExclusiveCollector.h"
#include "ExclusiveMessage.h"

namespace {

void ResetLevels(MeterLevels* levels)
{
    for (ULONG i = 0; i < kMeterLevelCount; ++i) {
        levels->level[i] = i < kMeterMaxLevels ? 0 : kMeterLevelTop;
    }
}

// Takes an event out of a field under the lock; the caller dereferences it.
PRKEVENT TakeEvent(DeviceParamBlock* block, PRKEVENT* field)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    PRKEVENT event = *field;
    *field = nullptr;
    KeReleaseSpinLock(&block->lock, oldIrql);
    return event;
}

} // namespace

IPeakStreamEngine* DeviceParamEngine(DeviceParamBlock* block)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    IPeakStreamEngine* engine = block->engine;
    KeReleaseSpinLock(&block->lock, oldIrql);
    return engine;
}

BOOLEAN DeviceParamStopped(DeviceParamBlock* block)
{
    return block->usbDevice->binding.highSpeed != 0 && InterlockedCompareExchange(&block->running, 0, 0) == 0;
}

void DeviceParamBlockInitialize(DeviceParamBlock* block, UsbDevice* usbDevice)
{
    RtlZeroMemory(&block->state, sizeof(block->state));
    block->state.deviceUsable = 1;
    for (ULONG i = 0; i < kMixerLevels; ++i) {
        block->state.mixerLevel[i] = kMixerLevelUnity;
    }
    KeInitializeSpinLock(&block->lock);
    block->notifyEvent = nullptr;
    block->registration = 0;
    block->registrationProcess = nullptr;
    block->registrationSerial = 0;
    block->usbDevice = usbDevice;
    block->midiOut = nullptr;
    block->collector = nullptr;
    block->running = 0;
    RtlZeroMemory(&block->encoderState, sizeof(block->encoderState));
    KeInitializeSpinLock(&block->sendLock);
    block->notifyPending = FALSE;
    block->peakStreamEvent = nullptr;
    block->meteringOn = 0;
    ResetLevels(&block->levels);
    block->engine = nullptr;
}

void DeviceParamStart(DeviceParamBlock* block, const DeviceParamLinks* links)
{
    PAGED_CODE();
    ULONG highSpeed = block->usbDevice->binding.highSpeed != 0 ? 1 : 0;
    KIRQL oldIrql;
    if (highSpeed != 0) {
        KeAcquireSpinLock(&block->lock, &oldIrql);
        block->engine = links->engine;
        KeReleaseSpinLock(&block->lock, oldIrql);
        block->collector = links->collector;
        if (block->collector != nullptr) {
            ExclusiveCollectorAttach(block->collector, block);
        }
        KeAcquireSpinLock(&block->sendLock, &oldIrql);
        block->midiOut = links->midiOut;
        RtlZeroMemory(&block->encoderState, sizeof(block->encoderState));
        InterlockedExchange(&block->running, 1);
        KeReleaseSpinLock(&block->sendLock, oldIrql);
    }
    KeAcquireSpinLock(&block->lock, &oldIrql);
    block->state.changeFlags = CHANGE_ALL;
    block->state.deviceUsable = highSpeed;
    KeReleaseSpinLock(&block->lock, oldIrql);
    DeviceParamRequestDump(block);
}

void DeviceParamStop(DeviceParamBlock* block)
{
    PAGED_CODE();
    if (block->usbDevice->binding.highSpeed == 0) {
        return;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    if (!block->notifyPending && block->notifyEvent != nullptr) {
        // The client learns of the stop as of a change.
        KeSetEvent(block->notifyEvent, IO_NO_INCREMENT, FALSE);
    }
    block->notifyPending = FALSE;
    KeReleaseSpinLock(&block->lock, oldIrql);

    if (block->collector != nullptr) {
        ExclusiveCollectorDetach(block->collector);
    }
    // A message being sent ends first; no later one finds the pipe. The peak stream's switch-on
    // and SET_PEAK_STREAM's event see the block stopped from here on (both come before the
    // switch-off and the event's drop below, or find it stopped).
    KeAcquireSpinLock(&block->sendLock, &oldIrql);
    InterlockedExchange(&block->running, 0);
    block->midiOut = nullptr;
    KeReleaseSpinLock(&block->sendLock, oldIrql);

    DeviceParamDropRegistration(block, 0);
    PeakStreamSwitchOff(block);
    PRKEVENT peakEvent = TakeEvent(block, &block->peakStreamEvent);
    if (peakEvent != nullptr) {
        ObDereferenceObject(peakEvent);
    }
    KeAcquireSpinLock(&block->lock, &oldIrql);
    block->engine = nullptr;
    KeReleaseSpinLock(&block->lock, oldIrql);
    block->collector = nullptr;
}

void DeviceParamBlockRelease(DeviceParamBlock* block)
{
    PAGED_CODE();
    if (InterlockedCompareExchange(&block->running, 0, 0) != 0) {
        DeviceParamStop(block);
    }
    DeviceParamDropRegistration(block, 0);
    PRKEVENT event = TakeEvent(block, &block->peakStreamEvent);
    if (event != nullptr) {
        ObDereferenceObject(event);
    }
}

void DeviceParamDropRegistration(DeviceParamBlock* block, ULONG64 registration)
{
    PAGED_CODE();
    PRKEVENT event = nullptr;
    PEPROCESS process = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    if (block->notifyEvent != nullptr && (registration == 0 || registration == block->registration)) {
        event = block->notifyEvent;
        process = block->registrationProcess;
        block->notifyEvent = nullptr;
        block->registrationProcess = nullptr;
        block->registration = 0;
    }
    KeReleaseSpinLock(&block->lock, oldIrql);
    if (event != nullptr) {
        ObDereferenceObject(event);
    }
    if (process != nullptr) {
        ObDereferenceObject(process);
    }
}

void DeviceParamSend(DeviceParamBlock* block, const UCHAR* bytes, ULONG length)
{
    // A request and a power change may send at once: their messages leave one after the other,
    // never mixed, with the one encoder state of cable 1.
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->sendLock, &oldIrql);
    IExclusiveSender* midiOut = block->midiOut;
    if (InterlockedCompareExchange(&block->running, 0, 0) != 0 && block->usbDevice->binding.highSpeed != 0 &&
        midiOut != nullptr) {
        // The pipe's own outcome is not looked at: a message that does not fit is lost.
        midiOut->SendExclusive(bytes, length, &block->encoderState);
    }
    KeReleaseSpinLock(&block->sendLock, oldIrql);
}

PRKEVENT DeviceParamReferencePeakEvent(DeviceParamBlock* block)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&block->lock, &oldIrql);
    PRKEVENT event = block->peakStreamEvent;
    if (event != nullptr) {
        ObReferenceObject(event);
    }
    KeReleaseSpinLock(&block->lock, oldIrql);
    return event;
}

void DeviceParamNotifyLocked(DeviceParamBlock* block, ULONG bits)
{
    if (bits == 0) {
        return;
    }
    block->state.changeFlags |= bits;
    if (!block->notifyPending) {
        block->notifyPending = TRUE;
        if (block->notifyEvent != nullptr) {
            KeSetEvent(block->notifyEvent, IO_NO_INCREMENT, FALSE);
        }
    }
}

void DeviceParamRequestDump(DeviceParamBlock* block)
{
    ExclusiveMessage message;
    ExclusiveBegin(&message, kExcDataRequest, kWholeBlockAddress);
    // The size, four bytes, most significant first.
    ExclusivePutByte(&message, 0);
    ExclusivePutByte(&message, 0);
    ExclusivePutByte(&message, 0);
    ExclusivePutByte(&message, kWholeBlockDataBytes);
    ExclusiveEnd(&message);
    DeviceParamSend(block, message.bytes, message.length);
}
