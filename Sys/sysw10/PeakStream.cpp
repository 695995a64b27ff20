// The engine's peak stream: a host-side peak meter that counts as a client of the unit's
// streaming engine. Switched by SET_PEAK_STREAM, IOCTL_PARAM_SET_STREAM and around the ASIO
// stop; the unit's stop switches it off.
#include "AdapterObject.h"
#include "DeviceParamBlock.h"
#include "UnitHandlers.h"

namespace {

// Switching off with the node-set mutex held (also the undo of a start that failed).
void SwitchOffHeld(DeviceParamBlock* block, IPeakStreamEngine* engine)
{
    KIRQL oldIrql = engine->AcquirePackets();
    ULONG count = engine->PeakStreamCount();
    if (count == 0) {
        engine->ReleasePackets(oldIrql);
        return;
    }
    engine->SetPeakStreamCount(count - 1);
    if (count - 1 == 0) {
        // The engine forgets the event with the flag: the block's reference may go any time now.
        engine->SetPeakFlag(FALSE, nullptr);
    }
    bool lastClient = count - 1 == 0 && !engine->NodesAttached();
    engine->ReleasePackets(oldIrql);
    if (lastClient) {
        engine->ReleaseTimerResolution();
        engine->PostStreamCommand(kStreamCommandStop, 0);
        oldIrql = engine->AcquirePackets();
        engine->ZeroPeaks();
        engine->ReleasePackets(oldIrql);
    }

    UsbDevice* usbDevice = block->usbDevice;
    const SettingsServicePair& service = usbDevice->binding.settingsService;
    if (service.function != nullptr) {
        service.function(service.context, SETTINGS_DETACH_EVENT_CLIENT, 0, usbDevice->unitIndex, nullptr,
                         nullptr);
    }
    GlobalSettings* settings = usbDevice->binding.settings;
    if (settings != nullptr && SettingsPendingState(settings) == 0) {
        ReapplySettingsOnEveryUnit(usbDevice);
    }
}

} // namespace

void PeakStreamSwitchOn(DeviceParamBlock* block, PRKEVENT event)
{
    PAGED_CODE();
    IPeakStreamEngine* engine = DeviceParamEngine(block);
    if (engine == nullptr) {
        return;
    }
    // The unit's stop clears running before it switches the stream off under this mutex: a
    // switch-on either comes before that switch-off or finds the block stopped, so none outlives
    // the stop.
    engine->AcquireNodeSet();
    if (DeviceParamStopped(block)) {
        engine->ReleaseNodeSet();
        return;
    }
    KIRQL oldIrql = engine->AcquirePackets();
    if (engine->PeakStreamCount() != 0) {
        engine->ReleasePackets(oldIrql);
        engine->ReleaseNodeSet();
        return;
    }
    engine->SetPeakFlag(TRUE, event);
    engine->ZeroPeaks();
    engine->ReleasePackets(oldIrql);

    oldIrql = engine->AcquirePackets();
    bool firstClient = !engine->NodesAttached() && engine->PeakStreamCount() == 0;
    engine->SetPeakStreamCount(engine->PeakStreamCount() + 1);
    const SettingsServicePair& service = block->usbDevice->binding.settingsService;
    if (service.function != nullptr) {
        service.function(service.context, SETTINGS_ATTACH_EVENT_CLIENT, (ULONG64)(ULONG_PTR)event,
                         block->usbDevice->unitIndex, nullptr, nullptr);
    }
    engine->ReleasePackets(oldIrql);
    if (firstClient) {
        engine->AcquireTimerResolution();
        engine->PostStreamCommand(kStreamCommandPrepare, 0);
        oldIrql = engine->AcquirePackets();
        engine->ZeroPeaks();
        engine->ReleasePackets(oldIrql);
        if (engine->PostStreamCommand(kStreamCommandStart, engine->CurrentRate()) == 0) {
            SwitchOffHeld(block, engine);
        }
    }
    engine->ReleaseNodeSet();
}

void PeakStreamSwitchOff(DeviceParamBlock* block)
{
    PAGED_CODE();
    IPeakStreamEngine* engine = DeviceParamEngine(block);
    if (engine == nullptr) {
        return;
    }
    engine->AcquireNodeSet();
    SwitchOffHeld(block, engine);
    engine->ReleaseNodeSet();
}

void PeakStreamClear(DeviceParamBlock* block)
{
    IPeakStreamEngine* engine = DeviceParamEngine(block);
    if (engine == nullptr) {
        return;
    }
    KIRQL oldIrql = engine->AcquirePackets();
    engine->ZeroPeaks();
    engine->ReleasePackets(oldIrql);
}

NTSTATUS PeakStreamIoctl(DeviceParamBlock* block, ULONG value, PRKEVENT event)
{
    PAGED_CODE();
    if (value == 1) {
        PeakStreamSwitchOn(block, event);
    } else {
        PeakStreamSwitchOff(block);
    }
    return STATUS_SUCCESS;
}
