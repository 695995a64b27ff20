// The driver-wide settings object and the rules that decide when a written block becomes
// active.
#include "GlobalSettings.h"
#include "PoolTags.h"

namespace {

bool Truth(ULONG value)
{
    return value != 0;
}

} // namespace

GlobalSettings* GlobalSettingsCreate()
{
    GlobalSettings* settings =
        (GlobalSettings*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(GlobalSettings), kTagSettings);
    if (settings == nullptr) {
        return nullptr;
    }
    // The zeroing also leaves requestedKnown FALSE, so a save writes nothing until a load or a
    // client store has happened.
    RtlZeroMemory(settings, sizeof(GlobalSettings));
    settings->active = DefaultUnitSettings();
    settings->requested = DefaultUnitSettings();
    settings->clientCount = 0;
    settings->eventClientCount = 0;
    RtlZeroMemory(settings->pendingEvents, sizeof(settings->pendingEvents));
    KeInitializeSpinLock(&settings->settingsLock);
    KeInitializeSpinLock(&settings->slotLock);
    // Created signalled, so the first waiter gets the registry lock at once; as a synchronization
    // event it lets one waiter through per signal.
    KeInitializeEvent(&settings->registryLock, SynchronizationEvent, TRUE);
    for (SettingsSlot& slot : settings->slots) {
        // Every slot starts inactive with streamState -1.
        SettingsSlotFree(&slot);
    }
    settings->timing = kDefaultRateTimingTables;
    return settings;
}

void GlobalSettingsFree(GlobalSettings* settings)
{
    if (settings != nullptr) {
        ExFreePoolWithTag(settings, kTagSettings);
    }
}

ULONG SettingsPendingBits(const UnitSettingsBlock* active, const UnitSettingsBlock* requested)
{
    ULONG pending = 0;
    // Offsets count only while the requested side has them on: offsetAOn 0 on both sides with
    // offsetA 5 against 7 is no difference. On/off fields compare as truth values, so 1 and 2 are
    // equal, while bufSize2, fsSyncOff and asioLL2 must match exactly.
    bool differs = Truth(active->offsetAOn) != Truth(requested->offsetAOn) ||
                   (requested->offsetAOn != 0 && active->offsetA != requested->offsetA) ||
                   Truth(active->offsetBOn) != Truth(requested->offsetBOn) ||
                   (requested->offsetBOn != 0 && active->offsetB != requested->offsetB) ||
                   active->bufSize2 != requested->bufSize2 ||
                   Truth(active->asioMonitor) != Truth(requested->asioMonitor) ||
                   Truth(active->asioSmaller) != Truth(requested->asioSmaller) ||
                   active->fsSyncOff != requested->fsSyncOff || active->asioLL2 != requested->asioLL2;
    if (differs) {
        pending |= kSettingsPendingStream;
    }
    // The two bits are set independently, so a block can be pending on both.
    if (active->use2ch != requested->use2ch || active->restartValue != requested->restartValue) {
        pending |= kSettingsPendingRestart;
    }
    return pending;
}

ULONG SettingsPendingState(GlobalSettings* settings)
{
    // A snapshot under the lock: another unit's request may be writing the copies.
    UnitSettingsBlock active;
    UnitSettingsBlock requested;
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    RtlCopyMemory(&active, &settings->active, sizeof(active));
    RtlCopyMemory(&requested, &settings->requested, sizeof(requested));
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    return SettingsPendingBits(&active, &requested);
}

BOOLEAN SettingsStoreRequested(GlobalSettings* settings, const UnitSettingsBlock* block)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    RtlCopyMemory(&settings->requested, block, sizeof(UnitSettingsBlock));
    // The clamp happens under the lock before any copy into active, so neither copy holds an index
    // above kMaxBufSizeIndex.
    if (settings->requested.bufSize2 > kMaxBufSizeIndex) {
        settings->requested.bufSize2 = kMaxBufSizeIndex;
    }
    BOOLEAN applied = FALSE;
    // Only kSettingsActiveCopyBytes go into active, not the whole block. While a stream holds the
    // settings, the request just waits for SettingsApplyWhenIdle or a later store.
    if (settings->clientCount <= 0) {
        RtlCopyMemory(&settings->active, &settings->requested, kSettingsActiveCopyBytes);
        applied = TRUE;
    }
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    return applied;
}

void SettingsReadRequested(GlobalSettings* settings, UnitSettingsBlock* block)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    RtlCopyMemory(block, &settings->requested, sizeof(UnitSettingsBlock));
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
}

void SettingsApplyWhenIdle(GlobalSettings* settings)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    // Same test and same partial copy as in SettingsStoreRequested, so a request stored while
    // streams ran becomes active here.
    if (settings->clientCount <= 0) {
        RtlCopyMemory(&settings->active, &settings->requested, kSettingsActiveCopyBytes);
    }
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
}

ULONG MidiAlternateWanted(const UnitSettingsBlock* block)
{
    // Example: override 1 with value 0 gives 0 even when midiInLite is 2; override 0 with
    // midiInLite 2 gives 1.
    ULONG value = block->midiAltOverride != 0 ? block->midiAltValue : block->midiInLite;
    return value != 0 ? 1 : 0;
}

RateTimingRow* FindRateRow(RateTimingTables* tables, ULONG rate)
{
    // Rows are read in order; a zero rate ends the table, so rows after it are never searched, and
    // with duplicate rates the first match wins.
    for (ULONG i = 0; i < kRateRowCount; ++i) {
        RateTimingRow* row = &tables->rows[i];
        if (row->sampleRate == 0) {
            break;
        }
        if ((ULONG)row->sampleRate == rate) {
            return row;
        }
    }
    return nullptr;
}
