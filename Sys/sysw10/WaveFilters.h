// The unit's wave filters: three WaveCyclic filters per unit (two duplex for channels 1-2 and 3-4,
// one capture-only for inputs 5-6), each offering the unit's current rate only. The
// WaveSubdeviceSet names them per rate, registers them, and registers them again when the rate
// changes while no wave stream holds it. The miniport is in WaveMiniport.*, the streams in
// WaveStream.*.
#pragma once

#include "EngineLinks.h"
#include "KernelApi.h"
#include "NodeMixer.h"
#include "StreamNodes.h"
#include "Subdevice.h"

class StreamEngine;
class WaveSubdeviceSet;
struct ClockManager;
struct ConfigBinding;

constexpr ULONG kWaveFilterCount = 3;
constexpr ULONG kWaveSlotChannels = 2;
constexpr ULONG kWaveNameChars = 24;

// Filter kinds (the descriptor templates).
constexpr ULONG kWaveKindRender = 1;
constexpr ULONG kWaveKindCapture = 2;
constexpr ULONG kWaveKindDuplex = 3;

struct WaveLayoutRow
{
    ULONG kind;
    ULONG firstChannel;
    ULONG ordinal;
    ULONG renderChannels;
    ULONG captureChannels;
};

// The WAVEFORMATEX fields a slot keeps; validBits is wValidBitsPerSample of an extensible
// format, else the bits per sample.
struct WaveSlotFormat
{
    USHORT formatTag;
    USHORT channels;
    ULONG sampleRate;
    ULONG bytesPerSecond;
    USHORT blockAlign;
    USHORT bitsPerSample;
    USHORT validBits;
};

// One pin's stream slot, kept by the set; at most one stream uses it at a time. The node part
// (buffer, position, running flag, start offset) is shared with the engine's packet path under
// its packet lock.
struct WaveStreamSlot
{
    WaveSlotFormat format;
    ULONG framingSize;
    ULONG latencyCount;
    WaveNodeSlot node;
    StreamEngine* engine;
    WaveSubdeviceSet* set;
    ULONG firstChannel;
    ULONG channelCount;
    NodeSet nodeSet;
    WaveNode nodes[kWaveSlotChannels];
    // kSlotStream while a stream owns the slot, kSlotPreparing while a registration writes its
    // starting state (each taken with an interlocked exchange from kSlotFree).
    volatile LONG inUse;
};

constexpr LONG kSlotFree = 0;
constexpr LONG kSlotStream = 1;
constexpr LONG kSlotPreparing = 2;

// One wave filter's subdevice object: what its miniport gets at Attach.
class WaveSubdevice final : public SubdeviceObject
{
public:
    NTSTATUS CreateMiniport(PUNKNOWN outer, POOL_TYPE poolType, PUNKNOWN* miniport) override;
    NTSTATUS Attach(PUNKNOWN miniport) override;

    WaveSubdeviceSet* set = nullptr;
    ULONG number = 0;
    WaveStreamSlot* renderSlot = nullptr;
    WaveStreamSlot* captureSlot = nullptr;
    WaveLayoutRow row = {};
    ULONG rate = 0;
    WCHAR name[kWaveNameChars] = {};
};

class WaveSubdeviceSet final : public IWaveRateSet
{
public:
    // IWaveRateSet, for the clock manager.
    LONG HoldCount() override;
    void RequestRate(ULONG rate, ULONG mark) override;

    WaveSubdevice subdevices[kWaveFilterCount];
    ULONG registeredCount;
    WaveStreamSlot renderSlots[kWaveFilterCount];
    WaveStreamSlot captureSlots[kWaveFilterCount];
    WaveLayoutRow rows[kWaveFilterCount];
    PDEVICE_OBJECT deviceObject;
    // Not referenced: the registered miniports hold the adapter's interface, and the set stops
    // registering (closed) before the unit is torn down.
    PUNKNOWN unknownAdapter;
    ULONG registeredRate;
    ULONG pendingRate;
    // The source mark of the pending rate (1: a stream start or the ASIO session).
    ULONG pendingMark;
    // Guards holdCount, heldRate and changingRate; registeredRate is written under it too.
    KSPIN_LOCK lock;
    LONG holdCount;
    ULONG heldRate;
    // 1 from the decision to register the filters again until that is done: no hold is taken.
    ULONG changingRate;
    NodeMixer* mixer;
    ConfigBinding* binding;
    ClockManager* clock;
    StreamEngine* engine;
    // Synchronization event, signalled when free: one registration change at a time.
    KEVENT registrationMutex;
    // Set at the unit's stop: nothing is registered any more.
    ULONG closed;
};

// 1 to 8 for 44100, 48000, 88200, 96000, 176400, 192000, 352800 and 384000 Hz; 1 otherwise.
ULONG WaveRateNumber(ULONG rate);
// The reference string of a filter of the row at the rate.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS WaveFilterName(const WaveLayoutRow* row, ULONG rate, PWSTR name, ULONG chars);

// Fills the layout and the links; called at the engine's set-up, before the clock manager can
// ask for a rate.
_IRQL_requires_max_(PASSIVE_LEVEL)
void WaveSetInit(WaveSubdeviceSet* set, StreamEngine* engine);
// Registers the three filters at the unit's start for the rate; 1, or 0 at the first failure
// (filters installed before it stay).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG RegisterWaveFilters(WaveSubdeviceSet* set, PDEVICE_OBJECT deviceObject, PIRP irp,
                          PUNKNOWN unknownAdapter, ULONG rate);
// At the unit's stop: unregisters every filter (dropping the extra port references) and
// registers none again.
_IRQL_requires_max_(PASSIVE_LEVEL)
void CloseWaveFilters(WaveSubdeviceSet* set);

// The wave streams' hold on the rate (under the set's lock); the last release applies a rate
// that waited. A hold is taken (1) only at the registered rate while no re-registration is under
// way; else 0 and nothing is held.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG HoldRate(WaveSubdeviceSet* set, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL)
void ReleaseRate(WaveSubdeviceSet* set);
// The rate the filters are registered for, read under the registration mutex.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG RegisteredRate(WaveSubdeviceSet* set);
// The rate held by the first holder, 0 while none holds it.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG HeldRate(WaveSubdeviceSet* set);
