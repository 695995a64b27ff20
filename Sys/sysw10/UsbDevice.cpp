// The UsbDevice operations that the settings requests call.
#include "AdapterObject.h"
#include "DriverGlobals.h"
#include "UnitHandlers.h"

// Forwards a settings change to the ASIO side only while the unit runs at high speed; at full
// speed the call does nothing.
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
    // The device mutex spans both the comparison with midiAlternate and the restart, so another
    // caller that takes the same mutex cannot switch the alternate between them.
    KeWaitForSingleObject(&deviceMutex, Executive, KernelMode, FALSE, nullptr);
    KIRQL oldIrql;
    // The settings spin lock covers only reading the wanted alternate; the restart runs after the
    // lock is released.
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    ULONG wanted = MidiAlternateWanted(&settings->active);
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    if (wanted != midiAlternate) {
        RestartMidiOnAlternate(this, wanted);
    }
    KeSetEvent(&deviceMutex, 0, FALSE);
    return 1;
}

void ReapplySettingsOnEveryUnit(UsbDevice* caller)
{
    PAGED_CODE();
    bool callerSeen = false;
    for (ULONG index = 0; index < kMaxUnits; ++index) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
        AdapterObject* adapter = ReferenceLiveUnit(g_Driver.units[index]);
        KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
        if (adapter == nullptr) {
            continue;
        }
        // Notes whether the caller is one of the live units, so it is not reapplied a second time
        // after the loop.
        callerSeen = callerSeen || &adapter->usbDevice == caller;
        adapter->usbDevice.ReapplySettings();
        ReleaseAdapter(adapter);
    }
    // A caller that was not found among the live units still gets its settings reapplied.
    if (!callerSeen && caller != nullptr) {
        caller->ReapplySettings();
    }
}
