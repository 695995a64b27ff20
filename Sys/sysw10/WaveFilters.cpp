// The wave subdevice set: the layout, the names per rate, the registration and re-registration of
// the three filters, and the wave streams' hold on the rate.
#include "WaveFilters.h"
#include "AdapterObject.h"
#include "StreamEngine.h"

namespace {

constexpr ULONG kNumberedRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// Row 0 and 1 duplex for channels 1-2 and 3-4, row 2 capture only for inputs 5-6.
constexpr WaveLayoutRow kLayout[kWaveFilterCount] = {
    {kWaveKindDuplex, 0, 0, 2, 2},
    {kWaveKindDuplex, 2, 1, 2, 2},
    {kWaveKindCapture, 4, 2, 0, 2},
};

void LockRegistration(WaveSubdeviceSet* set)
{
    KeWaitForSingleObject(&set->registrationMutex, Executive, KernelMode, FALSE, nullptr);
}

void UnlockRegistration(WaveSubdeviceSet* set)
{
    KeSetEvent(&set->registrationMutex, IO_NO_INCREMENT, FALSE);
}

// A slot's starting state: the filter's channels and a 16-bit stereo format at 44100 Hz with a
// framing of 10 ms. A slot a stream still owns is left alone. The slot is claimed while it is
// written: a pin of the filters being replaced may be opening a stream on it at the same moment.
void PrepareSlot(WaveSubdeviceSet* set, WaveStreamSlot* slot, ULONG firstChannel, ULONG channels,
                 ULONG render)
{
    if (InterlockedCompareExchange(&slot->inUse, kSlotPreparing, kSlotFree) != kSlotFree) {
        return;
    }
    slot->engine = set->engine;
    slot->set = set;
    slot->firstChannel = firstChannel;
    slot->channelCount = channels;
    slot->format.formatTag = 1;
    slot->format.channels = 2;
    slot->format.sampleRate = 44100;
    slot->format.blockAlign = 4;
    slot->format.bytesPerSecond = 176400;
    slot->format.bitsPerSample = 16;
    slot->format.validBits = 16;
    slot->framingSize = 44100 * 10 / 1000 * 4;
    slot->latencyCount = 0;
    slot->node.render = render;
    ClearNodeSet(&slot->nodeSet);
    InterlockedExchange(&slot->inUse, kSlotFree);
}

// The names follow the ordinal of a filter among the filters of its kind, counted from 1.
ULONG OrdinalInKind(const WaveLayoutRow* rows, ULONG index)
{
    ULONG ordinal = 1;
    for (ULONG i = 0; i < index; ++i) {
        if (rows[i].kind == rows[index].kind) {
            ordinal++;
        }
    }
    return ordinal;
}

// Installs the three filters for the rate, in the order row 2, 1, 0; stops at the first
// failure. Called with the registration mutex held.
ULONG InstallFilters(WaveSubdeviceSet* set, PIRP irp, ULONG rate)
{
    for (ULONG i = 0; i < kWaveFilterCount; ++i) {
        const WaveLayoutRow* row = &set->rows[i];
        WaveSubdevice* subdevice = &set->subdevices[i];
        subdevice->renderSlot = nullptr;
        subdevice->captureSlot = nullptr;
        if (row->renderChannels != 0) {
            PrepareSlot(set, &set->renderSlots[i], row->firstChannel, row->renderChannels, 1);
            subdevice->renderSlot = &set->renderSlots[i];
        }
        if (row->captureChannels != 0) {
            PrepareSlot(set, &set->captureSlots[i], row->firstChannel, row->captureChannels, 0);
            subdevice->captureSlot = &set->captureSlots[i];
        }
        WaveLayoutRow named = *row;
        named.ordinal = OrdinalInKind(set->rows, i);
        if (!NT_SUCCESS(WaveFilterName(&named, rate, subdevice->name, kWaveNameChars))) {
            return 0;
        }
        subdevice->set = set;
        subdevice->row = *row;
        subdevice->rate = rate;
        subdevice->number = i;
    }
    for (ULONG i = kWaveFilterCount; i-- > 0;) {
        WaveSubdevice* subdevice = &set->subdevices[i];
        if (!SubdeviceInstall(subdevice, set->deviceObject, irp, set->unknownAdapter, CLSID_PortWaveCyclic,
                              subdevice->name, TRUE)) {
            return 0;
        }
    }
    set->registeredCount = kWaveFilterCount;
    return 1;
}

void UnregisterFilters(WaveSubdeviceSet* set)
{
    for (ULONG i = 0; i < kWaveFilterCount; ++i) {
        set->subdevices[i].Unregister(set->deviceObject);
    }
    set->registeredCount = 0;
}

ULONG SyncOff(WaveSubdeviceSet* set)
{
    GlobalSettings* settings = set->binding != nullptr ? set->binding->settings : nullptr;
    if (settings == nullptr) {
        return 0;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    ULONG syncOff = settings->active.fsSyncOff;
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    return syncOff;
}

// Every filter unregistered and the three registered again for the rate; registeredRate follows
// only a full success. Called with the registration mutex held.
ULONG ReregisterLocked(WaveSubdeviceSet* set, ULONG rate)
{
    ULONG result = 0;
    if (set->closed == 0 && set->deviceObject != nullptr) {
        UnregisterFilters(set);
        result = InstallFilters(set, nullptr, rate);
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->lock, &oldIrql);
    if (result != 0) {
        set->registeredRate = rate;
    }
    set->changingRate = 0;
    KeReleaseSpinLock(&set->lock, oldIrql);
    return result;
}

// The filters follow the latest rate request (pendingRate, read inside the registration mutex,
// so a request that came meanwhile is the one applied) unless a stream holds them.
void MoveToPendingRate(WaveSubdeviceSet* set)
{
    LockRegistration(set);
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->lock, &oldIrql);
    ULONG rate = set->pendingRate;
    ULONG mark = set->pendingMark;
    KeReleaseSpinLock(&set->lock, oldIrql);
    // A rate from a stream start or the ASIO session moves the filters only while the sync
    // switch is off; the panel's always does.
    ULONG syncOff = mark != 0 ? SyncOff(set) : 0;
    // A set whose last re-registration failed is registered whole again, at whatever rate.
    BOOLEAN broken = set->registeredCount != kWaveFilterCount;
    // The hold count is read, and the change claimed, in the same hold of the lock that a
    // stream's hold takes: a stream either holds the rate first (the rate waits) or finds the
    // change claimed and does not open.
    KeAcquireSpinLock(&set->lock, &oldIrql);
    BOOLEAN move = set->deviceObject != nullptr && rate != 0 && (rate != set->registeredRate || broken) &&
                   set->holdCount == 0 && syncOff == 0;
    if (move) {
        set->changingRate = 1;
    }
    KeReleaseSpinLock(&set->lock, oldIrql);
    if (move) {
        ReregisterLocked(set, rate);
    }
    UnlockRegistration(set);
}

} // namespace

ULONG WaveRateNumber(ULONG rate)
{
    for (ULONG i = 0; i < ARRAYSIZE(kNumberedRates); ++i) {
        if (kNumberedRates[i] == rate) {
            return i + 1;
        }
    }
    return 1;
}

NTSTATUS WaveFilterName(const WaveLayoutRow* row, ULONG rate, PWSTR name, ULONG chars)
{
    PCWSTR format = row->kind == kWaveKindCapture  ? L"WaveIn%d-%d-%d"
                    : row->kind == kWaveKindRender ? L"WaveOut%d-%d-%d"
                                                   : L"Wave%d-%d-%d";
    return RtlStringCchPrintfW(name, chars, format, 1, (int)row->ordinal, (int)WaveRateNumber(rate));
}

void WaveSetInit(WaveSubdeviceSet* set, StreamEngine* engine)
{
    PAGED_CODE();
    for (ULONG i = 0; i < kWaveFilterCount; ++i) {
        set->rows[i] = kLayout[i];
    }
    set->registeredCount = 0;
    set->deviceObject = nullptr;
    set->unknownAdapter = nullptr;
    set->registeredRate = 0;
    set->pendingRate = 0;
    set->pendingMark = 0;
    KeInitializeSpinLock(&set->lock);
    set->holdCount = 0;
    set->heldRate = 0;
    set->changingRate = 0;
    set->engine = engine;
    set->mixer = &engine->mixer;
    set->binding = engine->binding;
    set->clock = &engine->clock;
    KeInitializeEvent(&set->registrationMutex, SynchronizationEvent, TRUE);
    set->closed = 0;
}

ULONG RegisterWaveFilters(WaveSubdeviceSet* set, PDEVICE_OBJECT deviceObject, PIRP irp,
                          PUNKNOWN unknownAdapter, ULONG rate)
{
    PAGED_CODE();
    LockRegistration(set);
    ULONG result = 0;
    if (set->closed == 0) {
        set->deviceObject = deviceObject;
        set->unknownAdapter = unknownAdapter;
        KIRQL oldIrql;
        KeAcquireSpinLock(&set->lock, &oldIrql);
        set->registeredRate = rate;
        KeReleaseSpinLock(&set->lock, oldIrql);
        result = InstallFilters(set, irp, rate);
    }
    UnlockRegistration(set);
    return result;
}

void CloseWaveFilters(WaveSubdeviceSet* set)
{
    PAGED_CODE();
    LockRegistration(set);
    set->closed = 1;
    if (set->deviceObject != nullptr) {
        UnregisterFilters(set);
    }
    UnlockRegistration(set);
}

LONG WaveSubdeviceSet::HoldCount()
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock, &oldIrql);
    LONG count = holdCount;
    KeReleaseSpinLock(&lock, oldIrql);
    return count;
}

void WaveSubdeviceSet::RequestRate(ULONG rate, ULONG mark)
{
    PAGED_CODE();
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock, &oldIrql);
    pendingRate = rate;
    pendingMark = mark;
    KeReleaseSpinLock(&lock, oldIrql);
    MoveToPendingRate(this);
}

ULONG HoldRate(WaveSubdeviceSet* set, ULONG rate)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->lock, &oldIrql);
    // Only at the rate the filters are registered for, and not while they are registered
    // again: a pin created on a filter that a rate change has just replaced would otherwise stay
    // open at a rate no filter offers any more.
    if (set->changingRate != 0 || rate != set->registeredRate) {
        KeReleaseSpinLock(&set->lock, oldIrql);
        return 0;
    }
    if (set->holdCount++ == 0) {
        set->heldRate = rate;
    }
    KeReleaseSpinLock(&set->lock, oldIrql);
    return 1;
}

void ReleaseRate(WaveSubdeviceSet* set)
{
    PAGED_CODE();
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->lock, &oldIrql);
    BOOLEAN last = FALSE;
    if (set->holdCount > 0 && --set->holdCount == 0) {
        set->heldRate = 0;
        last = TRUE;
    }
    KeReleaseSpinLock(&set->lock, oldIrql);
    // The rate that waited for the last stream, or one requested since. Decision: it keeps the
    // source it came with, so a panel change is applied at the last close whatever the sync
    // switch says, and a stream start's or the ASIO session's only while the switch is off.
    if (last) {
        MoveToPendingRate(set);
    }
}

ULONG RegisteredRate(WaveSubdeviceSet* set)
{
    PAGED_CODE();
    LockRegistration(set);
    ULONG rate = set->registeredRate;
    UnlockRegistration(set);
    return rate;
}

ULONG HeldRate(WaveSubdeviceSet* set)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->lock, &oldIrql);
    ULONG rate = set->holdCount > 0 ? set->heldRate : 0;
    KeReleaseSpinLock(&set->lock, oldIrql);
    return rate;
}
