// The wave stream: attaching its slot to the engine and leaving it, the stream's state,
// position and format, and the DMA channel that lends port class the slot's buffer.
#include "WaveStream.h"
#include "AdapterObject.h"
#include "PoolTags.h"
#include "StreamEngine.h"
#include "WaveMiniport.h"

namespace {

constexpr ULONG kBufferMs = 100;

// The port's notification of a running stream, from the engine's packet path.
void NotifyPort(void* context)
{
    auto miniport = static_cast<WaveMiniport*>(context);
    if (miniport->port != nullptr && miniport->serviceGroup != nullptr) {
        miniport->port->Notify(miniport->serviceGroup);
    }
}

ULONG BufferBytes(const WaveSlotFormat* format)
{
    return (ULONG)((ULONG64)format->sampleRate * format->blockAlign * kBufferMs / 1000);
}

BOOLEAN LowLatency(StreamEngine* engine)
{
    return (LONG)SettingsCommand(engine, SETTINGS_GET_LOW_LATENCY) > 0;
}

// Binds channel i's node to the slot's buffer and enters it at list (first channel + i) of the
// stream's side in bank 0.
void PlaceNodes(WaveStreamSlot* slot)
{
    ClearNodeSet(&slot->nodeSet);
    ULONG channels = slot->format.channels;
    ULONG base = slot->node.render != 0 ? 0 : kPlaybackLists;
    ULONG sideLists = slot->node.render != 0 ? kPlaybackLists : kCaptureLists;
    for (ULONG i = 0; i < channels && i < kWaveSlotChannels; ++i) {
        slot->nodes[i].Bind(&slot->node, i);
        if (slot->firstChannel + i < sideLists) {
            slot->nodeSet.slots[0][base + slot->firstChannel + i] = &slot->nodes[i];
        }
    }
}

void SetSlotFormat(WaveStreamSlot* slot, const WaveSlotFormat* format)
{
    slot->format = *format;
    slot->node.channels = format->channels;
    slot->node.blockAlign = format->blockAlign;
}

} // namespace

ULONG WaveLatencyCount(StreamEngine* engine)
{
    PAGED_CODE();
    GlobalSettings* settings = engine->binding->settings;
    if (settings == nullptr) {
        return 0;
    }
    ULONG rate = RunningRate(engine);
    RateTimingRow row = {};
    KIRQL oldIrql;
    KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
    const RateTimingRow* found = FindRateRow(&settings->timing, rate);
    if (found != nullptr) {
        row = *found;
    }
    KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    if (found == nullptr) {
        return 0;
    }
    ULONG span = SettingsCommand(engine, LowLatency(engine) ? SETTINGS_LL_QUEUE_MS : SETTINGS_QUEUE_MS);
    if (engine->binding->highSpeed != 0) {
        return (ULONG)row.extraMicroframes + 8 * span;
    }
    return (ULONG)row.extraMs + span;
}

WaveStream::WaveStream(PUNKNOWN outer) : CUnknown(outer)
{
    miniport = nullptr;
    slot = nullptr;
    dmaBuffer = nullptr;
    dmaSize = 0;
    running = 0;
    fromStop = 1;
    channelLimit = 0;
    capture = 0;
    holdsRate = 0;
    ownsSlot = 0;
}

STDMETHODIMP_(NTSTATUS) WaveStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<PMINIPORTWAVECYCLICSTREAM>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream)) {
        *object = PVOID(static_cast<PMINIPORTWAVECYCLICSTREAM>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IDrmAudioStream)) {
        *object = PVOID(static_cast<PDRMAUDIOSTREAM>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IDmaChannel)) {
        *object = PVOID(static_cast<PDMACHANNEL>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::Open(WaveMiniport* owner, WaveStreamSlot* streamSlot, ULONG limit, BOOLEAN isCapture,
                          const WaveSlotFormat* format)
{
    PAGED_CODE();
    miniport = owner;
    miniport->AddRef();
    channelLimit = limit;
    capture = isCapture ? 1 : 0;
    LONG holder = InterlockedCompareExchange(&streamSlot->inUse, kSlotStream, kSlotFree);
    if (holder == kSlotPreparing) {
        // The filters are being registered again at another rate: the pin is refused as the
        // rate rule refuses it once they are.
        return STATUS_INVALID_PARAMETER;
    }
    if (holder != kSlotFree) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A slot whose buffer is still there is in use.
    if (streamSlot->node.buffer != nullptr) {
        InterlockedExchange(&streamSlot->inUse, kSlotFree);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    slot = streamSlot;
    ownsSlot = 1;
    StreamEngine* engine = slot->engine;
    SetSlotFormat(slot, format);
    engine->AcquireNodeSet();
    NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    ULONG ok = 1;
    // A later client at another rate moves the running engine first.
    if (EngineHasClient(engine) && format->sampleRate != RunningRate(engine)) {
        ok = engine->PostStreamCommand(kStreamCommandRateForStream, format->sampleRate);
    }
    UCHAR* buffer = nullptr;
    ULONG bytes = BufferBytes(format);
    if (ok) {
        buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagStream));
        ok = buffer != nullptr;
    }
    if (ok) {
        RtlZeroMemory(buffer, bytes);
        slot->latencyCount = WaveLatencyCount(engine);
        KIRQL oldIrql = engine->AcquirePackets();
        slot->node.buffer = buffer;
        slot->node.bufferSize = bytes;
        slot->node.position = 0;
        slot->node.running = 0;
        slot->node.render = capture ? 0 : 1;
        slot->node.startOffset = 0;
        slot->node.framesWritten = 0;
        slot->node.notify = NotifyPort;
        slot->node.notifyContext = miniport;
        engine->ReleasePackets(oldIrql);
        dmaBuffer = buffer;
        dmaSize = bytes;
        PlaceNodes(slot);
        // The hold is refused when the filters are no longer registered at the pin's rate (a
        // rate change replaced them since the pin was checked): the pin does not open.
        if (HoldRate(slot->set, format->sampleRate)) {
            // The hold goes at the stream's release, whether the attach succeeded or not.
            holdsRate = 1;
            ok = EngineAttach(engine, &slot->nodeSet, format->sampleRate);
            // A later client joins the running stream at its rate, which a clock change may have
            // moved since the check above: the engine follows the device for the peak stream
            // alone without the node-set mutex. Such a pin does not run (the rate rule).
            if (ok && RunningRate(engine) != format->sampleRate) {
                EngineDetach(engine, &slot->nodeSet);
                failure = STATUS_INVALID_PARAMETER;
                ok = 0;
            }
        } else {
            failure = STATUS_INVALID_PARAMETER;
            ok = 0;
        }
    }
    engine->ReleaseNodeSet();
    return ok ? STATUS_SUCCESS : failure;
}

WaveStream::~WaveStream()
{
    PAGED_CODE();
    if (slot != nullptr && ownsSlot != 0) {
        StreamEngine* engine = slot->engine;
        engine->AcquireNodeSet();
        KIRQL oldIrql = engine->AcquirePackets();
        slot->node.running = 0;
        running = 0;
        engine->ReleasePackets(oldIrql);
        EngineDetach(engine, &slot->nodeSet);
        ClearNodeSet(&slot->nodeSet);
        oldIrql = engine->AcquirePackets();
        UCHAR* buffer = slot->node.buffer;
        slot->node.buffer = nullptr;
        slot->node.bufferSize = 0;
        slot->node.position = 0;
        slot->node.notify = nullptr;
        slot->node.notifyContext = nullptr;
        engine->ReleasePackets(oldIrql);
        engine->ReleaseNodeSet();
        if (buffer != nullptr) {
            ExFreePoolWithTag(buffer, kTagStream);
        }
        dmaBuffer = nullptr;
        dmaSize = 0;
        WaveSubdeviceSet* set = slot->set;
        ULONG held = holdsRate;
        holdsRate = 0;
        InterlockedExchange(&slot->inUse, kSlotFree);
        // Releasing the hold may register the filters again at a rate that waited. Decision: this
        // happens inside the stream's own release, on the thread that closed the pin, with every
        // lock of the stream and the engine already let go; port class tolerates the unregistering
        // of the filter whose stream it is releasing.
        if (held != 0) {
            ReleaseRate(set);
        }
    }
    if (miniport != nullptr) {
        miniport->Release();
    }
}

STDMETHODIMP_(NTSTATUS) WaveStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    PAGED_CODE();
    WaveSlotFormat format = {};
    if (running != 0 || DataFormat == nullptr ||
        !WaveFormatCheck(DataFormat, channelLimit, miniport->rate, miniport->clock, &format)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    StreamEngine* engine = slot->engine;
    ULONG bytes = BufferBytes(&format);
    auto buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagStream));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, bytes);
    engine->AcquireNodeSet();
    // A suspended engine takes no rate and starts nothing: the pin keeps its format and its
    // nodes, and runs after the wake. The power commands wait for the node-set mutex.
    if (InterlockedCompareExchange(&engine->powerState, 0, 0) != kPowerStateRunning) {
        engine->ReleaseNodeSet();
        ExFreePoolWithTag(buffer, kTagStream);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Only the sole client may move the engine: another client's nodes keep the format.
    KIRQL oldIrql = engine->AcquirePackets();
    ULONG own = 0;
    for (ULONG list = 0; list < kListsPerBank; ++list) {
        own += slot->nodeSet.slots[0][list] != nullptr ? 1 : 0;
    }
    BOOLEAN others = engine->mixer.nodeCount > (slot->nodeSet.attached != 0 ? own : 0);
    engine->ReleasePackets(oldIrql);
    if (others) {
        engine->ReleaseNodeSet();
        ExFreePoolWithTag(buffer, kTagStream);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG oldRate = slot->format.sampleRate;
    // The last client's detach stops the engine and zeroes the peaks.
    EngineDetach(engine, &slot->nodeSet);
    ULONG rateSet = engine->PostStreamCommand(kStreamCommandRateForStart, format.sampleRate);
    oldIrql = engine->AcquirePackets();
    UCHAR* oldBuffer = slot->node.buffer;
    if (rateSet) {
        SetSlotFormat(slot, &format);
        slot->node.buffer = buffer;
        slot->node.bufferSize = bytes;
        slot->node.position = 0;
        fromStop = 1;
        buffer = oldBuffer;
    }
    engine->ReleasePackets(oldIrql);
    PlaceNodes(slot);
    ULONG rate = rateSet ? format.sampleRate : oldRate;
    // A failed start leaves the nodes detached.
    if (EngineAttach(engine, &slot->nodeSet, rate) && RunningRate(engine) != rate) {
        // While the nodes were off, the engine ran for the peak stream alone and followed the
        // device's own clock change. The pin, its only node client again, starts it at its rate
        // as a first client would (the clock check and the restart then set the device back),
        // and the filters' waiting rate follows the engine back.
        if (engine->PostStreamCommand(kStreamCommandStart, rate) != 0) {
            FollowCurrentRate(&engine->clock);
        } else {
            EngineDetach(engine, &slot->nodeSet);
        }
    }
    engine->ReleaseNodeSet();
    ExFreePoolWithTag(buffer, kTagStream);
    if (!rateSet) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The new hold first, so that the count never passes 0 while the stream stays. The format
    // check keeps the filter's own rate, which is the registered one while this stream holds it;
    // a refused hold would leave the old one in place.
    if (HoldRate(slot->set, format.sampleRate)) {
        ReleaseRate(slot->set);
    }
    dmaBuffer = slot->node.buffer;
    dmaSize = slot->node.bufferSize;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) WaveStream::SetNotificationFreq(ULONG Interval, PULONG FramingSize)
{
    UNREFERENCED_PARAMETER(Interval);
    StreamEngine* engine = slot->engine;
    // The engine's period whatever interval was asked for. Decision: the notification point is
    // the WDM node's advance, once per capture transfer (one engine period); the framing
    // answered here is what the port is told, the engine itself never uses it.
    ULONG period = SettingsCommand(engine, LowLatency(engine) ? SETTINGS_LL_PERIOD_MS : SETTINGS_PERIOD_MS);
    ULONG framing = (ULONG)((ULONG64)slot->format.sampleRate * period / 1000) * slot->format.blockAlign;
    slot->framingSize = framing;
    *FramingSize = framing;
    return period;
}

STDMETHODIMP_(NTSTATUS) WaveStream::SetState(KSSTATE State)
{
    if ((LONG)State < 0) {
        return STATUS_SUCCESS;
    }
    StreamEngine* engine = slot->engine;
    KIRQL oldIrql = engine->AcquirePackets();
    if (State == KSSTATE_RUN) {
        if (running == 0) {
            // Only a stream that went through STOP starts again from 0; a pause goes on.
            if (fromStop != 0) {
                slot->node.position = 0;
                slot->node.framesWritten = 0;
                slot->node.startOffset = capture != 0 ? slot->latencyCount : 0;
                fromStop = 0;
            }
            slot->node.running = 1;
            running = 1;
        }
    } else {
        if (running != 0) {
            slot->node.running = 0;
            running = 0;
        }
        if (State == KSSTATE_STOP) {
            fromStop = 1;
        }
    }
    engine->ReleasePackets(oldIrql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveStream::GetPosition(PULONG Position)
{
    StreamEngine* engine = slot->engine;
    KIRQL oldIrql = engine->AcquirePackets();
    *Position = slot->node.position;
    engine->ReleasePackets(oldIrql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition)
{
    ULONG blockAlign = slot->format.blockAlign;
    ULONG rate = *(volatile ULONG*)&slot->set->registeredRate;
    if (blockAlign == 0 || rate == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // bytes x (10,000,000 / blockAlign) / rate, the quotient taken first. The bytes are split at
    // a multiple of the rate, so that no product nears 2^63 however long the stream ran; the
    // result is the same.
    LONGLONG perBlock = (LONGLONG)(10000000 / blockAlign);
    LONGLONG multiple = *PhysicalPosition / (LONGLONG)rate;
    LONGLONG rest = *PhysicalPosition % (LONGLONG)rate;
    *PhysicalPosition = multiple * perBlock + rest * perBlock / (LONGLONG)rate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) WaveStream::Silence(PVOID Buffer, ULONG ByteCount)
{
    RtlZeroMemory(Buffer, ByteCount);
}

STDMETHODIMP_(NTSTATUS) WaveStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights)
{
    UNREFERENCED_PARAMETER(ContentId);
    UNREFERENCED_PARAMETER(DrmRights);
    return STATUS_SUCCESS;
}

// The DMA channel: the slot's buffer, allocated at the attach; nothing of a device's DMA.
STDMETHODIMP_(NTSTATUS)
WaveStream::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint)
{
    UNREFERENCED_PARAMETER(BufferSize);
    UNREFERENCED_PARAMETER(PhysicalAddressConstraint);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) WaveStream::FreeBuffer() {}

STDMETHODIMP_(ULONG) WaveStream::TransferCount()
{
    return dmaSize;
}

STDMETHODIMP_(ULONG) WaveStream::MaximumBufferSize()
{
    return dmaSize;
}

STDMETHODIMP_(ULONG) WaveStream::AllocatedBufferSize()
{
    return dmaSize;
}

STDMETHODIMP_(ULONG) WaveStream::BufferSize()
{
    return dmaSize;
}

STDMETHODIMP_(void) WaveStream::SetBufferSize(ULONG BufferSize)
{
    if (slot == nullptr) {
        dmaSize = 0;
        return;
    }
    // Decision: never more than the buffer that exists, so that the port cannot be sent past it.
    ULONG allocated = BufferBytes(&slot->format);
    ULONG size = BufferSize <= allocated ? BufferSize : allocated;
    // The engine wraps where the port does, at whole frames.
    size -= slot->format.blockAlign != 0 ? size % slot->format.blockAlign : 0;
    StreamEngine* engine = slot->engine;
    KIRQL oldIrql = engine->AcquirePackets();
    slot->node.bufferSize = size;
    if (slot->node.position >= size) {
        slot->node.position = 0;
    }
    for (ULONG i = 0; i < slot->format.channels && i < kWaveSlotChannels; ++i) {
        slot->nodes[i].Bind(&slot->node, i);
    }
    engine->ReleasePackets(oldIrql);
    dmaSize = size;
}

STDMETHODIMP_(PVOID) WaveStream::SystemAddress()
{
    return dmaBuffer;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) WaveStream::PhysicalAddress()
{
    // No device DMA takes place: the "physical" address is the buffer's own.
    PHYSICAL_ADDRESS address;
    address.QuadPart = (LONGLONG)(ULONG_PTR)dmaBuffer;
    return address;
}

STDMETHODIMP_(PADAPTER_OBJECT) WaveStream::GetAdapterObject()
{
    return nullptr;
}

STDMETHODIMP_(void) WaveStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    if (dmaBuffer != nullptr) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
}

STDMETHODIMP_(void) WaveStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    if (dmaBuffer != nullptr) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
}
