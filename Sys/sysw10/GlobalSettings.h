// The driver-wide settings: the active UnitSettingsBlock the driver runs with, the requested one
// that clients last wrote, the count of streams that hold the settings, the driver's timing
// tables and the per-unit slots in which the streaming engines publish their start states.
#pragma once

#include "KernelApi.h"
#include "Shared/UnitSettings.h"

// One unit's slot. The first bank (index = unit) serves the capture side, the second
// (index = unit + 8) the playback side.
struct SettingsSlot
{
    ULONG active;
    LONG streamState;
    ULONG refFrame;
    ULONG lastFrame;
};

inline void SettingsSlotFree(SettingsSlot* slot)
{
    slot->active = 0;
    slot->streamState = -1;
    slot->refFrame = 0;
    slot->lastFrame = 0;
}

constexpr ULONG kSlotBankSize = 8;
constexpr ULONG kSlotCount = 2 * kSlotBankSize;
constexpr LONG kStreamStateMax = 6;

struct GlobalSettings
{
    UnitSettingsBlock active;
    UnitSettingsBlock requested;
    // Streams of all units that hold the settings; a change waits until it drops to 0.
    LONG clientCount;
    // Of those, the clients that joined with an event (a unit's peak stream, one per unit).
    LONG eventClientCount;
    // Their events by unit index, each until it is signalled or its client leaves; the
    // references belong to the clients.
    PRKEVENT pendingEvents[kSlotBankSize];
    // Guards clientCount, the event clients and every copy into active and requested.
    KSPIN_LOCK settingsLock;
    SettingsSlot slots[kSlotCount];
    KSPIN_LOCK slotLock;
    RateTimingTables timing;
    // A synchronization event, signalled while free: held by a registry load from its reads to
    // its copies into the blocks, and by a client's store or a save from the copy it takes to
    // its last write (SettingsRegistry.cpp), so that neither undoes a newer block.
    KEVENT registryLock;
    // Set once the requested block holds what the registry held (a whole load) or what a client
    // wrote; until then a save writes nothing, so that values never read are not stored over
    // the ones there. Guarded by registryLock.
    BOOLEAN requestedKnown;
};

// Builds the settings with their defaults in non-paged pool; nullptr without memory.
GlobalSettings* GlobalSettingsCreate();
void GlobalSettingsFree(GlobalSettings* settings);

// Pending state of two copies: kSettingsPendingStream when a field that needs no stream to hold
// the settings differs, kSettingsPendingRestart when one that needs a device restart differs.
ULONG SettingsPendingBits(const UnitSettingsBlock* active, const UnitSettingsBlock* requested);
// The pending state of the driver's two copies, computed from a snapshot of both.
ULONG SettingsPendingState(GlobalSettings* settings);

// Stores a client's block as the requested one (bufSize2 above 9 becomes 9) and, while no stream
// holds the settings, makes it active at once. Answers whether it became active.
BOOLEAN SettingsStoreRequested(GlobalSettings* settings, const UnitSettingsBlock* block);
// Copies the requested block under the settings lock.
void SettingsReadRequested(GlobalSettings* settings, UnitSettingsBlock* block);
// Makes the requested block active when no stream holds the settings (the last leaver).
void SettingsApplyWhenIdle(GlobalSettings* settings);

// The MIDI alternate setting that a block asks for: midiAltValue when midiAltOverride is set,
// else midiInLite; 0 or 1.
ULONG MidiAlternateWanted(const UnitSettingsBlock* block);

// The first row of the rate (the search stops at a zero rate or after ten rows), or nullptr.
RateTimingRow* FindRateRow(RateTimingTables* tables, ULONG rate);

// A buffer-size index that is safe to index the tables with.
inline ULONG BufSizeIndex(ULONG bufSize2)
{
    return bufSize2 <= kMaxBufSizeIndex ? bufSize2 : kMaxBufSizeIndex;
}
