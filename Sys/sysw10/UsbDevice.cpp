// The UsbDevice operations that the settings requests call.
#include "AdapterObject.h"
#include "UnitHandlers.h"

void UsbDevice::SettingsChanged()
{
    if (binding.highSpeed != 0) {
        AsioSettingsChanged(this);
    }
}

ULONG UsbDevice::ReapplySettings()
{
    GlobalSettings* settings = binding.settings;
    if (settings == nullptr) {
        return 0;
    }
    KeWaitForSingleObject(&deviceMutex, Executive, KernelMode, FALSE, nullptr);
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    ULONG wanted = MidiAlternateWanted(&settings->active);
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    if (wanted != midiAlternate) {
        RestartMidiOnAlternate(this, wanted);
    }
    KeSetEvent(&deviceMutex, 0, FALSE);
    return 1;
}
