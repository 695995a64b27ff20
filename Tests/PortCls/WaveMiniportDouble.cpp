// The WaveCyclic miniport double.
#include "Tests/PortCls/WaveMiniportDouble.h"

#include <cstring>
#include <new>

namespace PortClsTest {

namespace {

constexpr ULONG kDoubleTag = 0x77446350; // "PcDw"
constexpr LONG kTickMs = 1;

WaveDoubleRecord record;

void Note(const std::string& call)
{
    std::lock_guard<std::mutex> guard(record.lock);
    record.calls.push_back(call);
}

// Allocates sizeof(T) from non-paged pool and constructs T in place with the outer unknown, or
// returns nullptr when the pool allocation fails.
template <class T> T* Make(PUNKNOWN outer)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), kDoubleTag);
    return memory != nullptr ? new (memory) T(outer) : nullptr;
}

// Handler for the filter's proposed-data-format property. Basic support answers with one ULONG
// naming basic support and set. A zero-size request is a size query and gets 82 with
// STATUS_BUFFER_OVERFLOW. Any buffer that is large enough is judged only on rate and channel
// count, not on bits.
NTSTATUS Proposal(PPCPROPERTY_REQUEST request)
{
    Note("proposal(" + std::to_string(request->Verb) + ")");
    // A bit test, so any verb carrying the basic-support bit is answered here before its format is
    // looked at.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (request->ValueSize < sizeof(ULONG)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        *static_cast<PULONG>(request->Value) = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (request->ValueSize == 0) {
        request->ValueSize = 82; // the header and a WAVEFORMATEX
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < 82) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The WAVEFORMATEX starts right after the KSDATAFORMAT header, as WaveFormat lays it out with
    // extensible set to false.
    auto wave =
        reinterpret_cast<const WAVEFORMATEX*>(static_cast<PUCHAR>(request->Value) + sizeof(KSDATAFORMAT));
    // For example, a proposal at 44100 while record.rate is 48000, or a mono one, gets
    // STATUS_NO_MATCH.
    return wave->nSamplesPerSec == record.rate && wave->nChannels == 2 ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET,
     Proposal},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterProperties);

class Stream final : public IMiniportWaveCyclicStream, public CUnknown
{
public:
    // Sets up the lock, a notification timer and a DPC whose context is this stream. Nothing runs
    // until NewStream arms the timer.
    explicit Stream(PUNKNOWN outer) : CUnknown(outer)
    {
        KeInitializeSpinLock(&lock);
        KeInitializeTimerEx(&timer, NotificationTimer);
        KeInitializeDpc(&dpc, Tick, this);
    }
    // The timer is cancelled and queued DPCs are flushed first, so Tick cannot touch the DMA
    // buffer, group or port after they are released below.
    ~Stream() override
    {
        KeCancelTimer(&timer);
        KeFlushQueuedDpcs();
        if (dma != nullptr) {
            dma->FreeBuffer();
            dma->Release();
        }
        if (group != nullptr) {
            group->Release();
        }
        {
            std::lock_guard<std::mutex> guard(record.lock);
            record.liveStreams--;
            record.calls.push_back(name + ":release");
        }
        // With unregisterOnRelease set, a stream's release unregisters its own filter from
        // record.device. The stream still holds its port reference, so the port stays alive
        // through UnregisterSubdevice. If the query fails, this step is skipped.
        if (record.unregisterOnRelease && port != nullptr) {
            PVOID unregister = nullptr;
            if (NT_SUCCESS(port->QueryInterface(IID_IUnregisterSubdevice, &unregister))) {
                static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(record.device, port);
                static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
            }
        }
        if (port != nullptr) {
            port->Release();
        }
    }

    DECLARE_STD_UNKNOWN()
    IMP_IMiniportWaveCyclicStream;

    static void Tick(PKDPC, PVOID context, PVOID, PVOID);

    std::string name;
    bool capture = false;
    ULONG blockAlign = 4;
    PPORTWAVECYCLIC port = nullptr; // referenced
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    KSPIN_LOCK lock;
    KTIMER timer;
    KDPC dpc;
    bool running = false;
    // Byte offset into the DMA buffer, kept in [0, buffer size) by Tick's wrap.
    ULONG position = 0;
    // Interrupt time, in 100 ns units, taken at the last move into RUN.
    ULONGLONG runTime = 0;
    ULONGLONG framesDone = 0; // frames the device went through since RUN
    ULONG sinceNotify = 0;    // bytes since the last notification
};

STDMETHODIMP_(NTSTATUS) Stream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    // Only IUnknown and the stream interface are answered. Any other IID gets a null object and
    // STATUS_INVALID_PARAMETER.
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclicStream)) {
        *object = PVOID(PMINIPORTWAVECYCLICSTREAM(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// DPC routine run every kTickMs. It advances the virtual device by the frames due since RUN, moves
// that many bytes through the buffer and counts notifications.
void Stream::Tick(PKDPC, PVOID context, PVOID, PVOID)
{
    auto stream = static_cast<Stream*>(context);
    bool notify = false;
    KeAcquireSpinLockAtDpcLevel(&stream->lock);
    ULONG size = stream->dma->BufferSize();
    auto buffer = static_cast<PUCHAR>(stream->dma->SystemAddress());
    // Runs only while running and with a non-empty buffer, so a channel lent without a buffer
    // never advances.
    if (stream->running && size != 0) {
        ULONGLONG now = KeQueryInterruptTimePrecise(nullptr);
        // The total frame count since RUN is recomputed each tick and only the difference is used,
        // so partial frames carry over. For example, 1 ms is 10000 units, which at 48000 Hz gives
        // 48 frames, or 384 bytes when blockAlign is 8.
        ULONGLONG frames = (now - stream->runTime) * record.rate / 10000000;
        ULONG bytes = ULONG((frames - stream->framesDone) * stream->blockAlign);
        stream->framesDone = frames;
        std::lock_guard<std::mutex> guard(record.lock);
        for (ULONG i = 0; i < bytes; ++i) {
            if (stream->capture) {
                // Each captured byte gets the low 8 bits of the counter, which goes up by one per
                // byte.
                buffer[stream->position] = UCHAR(record.captureCounter++);
            } else {
                record.rendered.push_back(buffer[stream->position]);
            }
            stream->position = (stream->position + 1) % size;
        }
        stream->sinceNotify += bytes;
        // Framing is 10 ms of bytes, for example 48000 / 100 * 8 = 3840. The remainder is kept,
        // and a tick that passes several framings still notifies once.
        ULONG framing = record.rate / 100 * stream->blockAlign;
        if (stream->sinceNotify >= framing) {
            stream->sinceNotify %= framing;
            notify = true;
            record.notifies++;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&stream->lock);
    if (notify) {
        // As a driver does from its completion: at DISPATCH_LEVEL, under its own lock.
        KeAcquireSpinLockAtDpcLevel(&stream->lock);
        stream->port->Notify(stream->group);
        KeReleaseSpinLockFromDpcLevel(&stream->lock);
    }
}

STDMETHODIMP_(NTSTATUS) Stream::SetFormat(PKSDATAFORMAT DataFormat)
{
    // Logs before the running check, so a rejected format change still appears in the calls.
    auto wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(DataFormat);
    Note(name + ":format(" + std::to_string(wave->WaveFormatEx.wBitsPerSample) + ")");
    if (running) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The new block align drives Tick's byte count and NormalizePhysicalPosition.
    blockAlign = wave->WaveFormatEx.nBlockAlign;
    return STATUS_SUCCESS;
}

// Interval is only logged. The framing reported is 10 ms of bytes, the same value Tick notifies
// on, and 10 is returned as the interval.
STDMETHODIMP_(ULONG) Stream::SetNotificationFreq(ULONG Interval, PULONG FramingSize)
{
    Note(name + ":notification(" + std::to_string(Interval) + ")");
    *FramingSize = record.rate / 100 * blockAlign;
    return 10;
}

STDMETHODIMP_(NTSTATUS) Stream::SetState(KSSTATE State)
{
    Note(name + ":state(" + std::to_string(int(State)) + ")");
    // An injected failure applies to RUN only, before any state changes.
    if (State == KSSTATE_RUN && !NT_SUCCESS(record.setStateStatus)) {
        return record.setStateStatus;
    }
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    // Only a move into RUN from not running resets position and counters and stamps runTime. A
    // repeated RUN keeps going, and any other state stops advancing but keeps the position.
    if (State == KSSTATE_RUN && !running) {
        running = true;
        position = 0;
        framesDone = 0;
        sinceNotify = 0;
        runTime = KeQueryInterruptTimePrecise(nullptr);
    } else if (State != KSSTATE_RUN) {
        running = false;
    }
    KeReleaseSpinLock(&lock, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) Stream::GetPosition(PULONG Position)
{
    KIRQL irql;
    // Taken under the spin lock because Tick updates position at DISPATCH_LEVEL.
    KeAcquireSpinLock(&lock, &irql);
    *Position = position;
    KeReleaseSpinLock(&lock, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) Stream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition)
{
    *PhysicalPosition = *PhysicalPosition * (10000000 / blockAlign) / record.rate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) Stream::Silence(PVOID Buffer, ULONG ByteCount)
{
    // Writes zeros whatever the sample format.
    RtlZeroMemory(Buffer, ByteCount);
}

class Miniport final : public IMiniportWaveCyclic, public CUnknown
{
public:
    // The data range is fixed to record.rate as it stands at construction, so later changes of the
    // rate do not reach this miniport.
    explicit Miniport(PUNKNOWN outer) : CUnknown(outer)
    {
        record.liveMiniports++;
        audio = {};
        audio.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        audio.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        audio.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        audio.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        audio.MaximumChannels = 2;
        audio.MinimumBitsPerSample = 16;
        audio.MaximumBitsPerSample = 32;
        audio.MinimumSampleFrequency = record.rate;
        audio.MaximumSampleFrequency = record.rate;
        analog = {};
        analog.FormatSize = sizeof(KSDATARANGE);
        analog.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        analog.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        analog.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        audioRanges[0] = &audio.DataRange;
        analogRanges[0] = &analog;
        for (ULONG i = 0; i < 4; ++i) {
            PCPIN_DESCRIPTOR& pin = pins[i];
            pin = {};
            // Bridge pins 0 and 3 allow no instances, carry the analog range and take no
            // communication. Pins 1 and 2 are single-instance sinks with the PCM range. Pins 0 and
            // 2 flow out.
            bool bridge = i == kWaveBridgeOut || i == kWaveBridgeIn;
            pin.MaxGlobalInstanceCount = bridge ? 0 : 1;
            pin.MaxFilterInstanceCount = bridge ? 0 : 1;
            pin.KsPinDescriptor.DataRangesCount = 1;
            pin.KsPinDescriptor.DataRanges = bridge ? analogRanges : audioRanges;
            bool out = i == kWaveBridgeOut || i == kWaveCapture;
            pin.KsPinDescriptor.DataFlow = out ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
            pin.KsPinDescriptor.Communication = bridge ? KSPIN_COMMUNICATION_NONE : KSPIN_COMMUNICATION_SINK;
            pin.KsPinDescriptor.Category = bridge ? &KSNODETYPE_LINE_CONNECTOR : &KSCATEGORY_AUDIO;
        }
        filter = {};
        filter.AutomationTable = &kFilterAutomation;
        filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        filter.PinCount = 4;
        filter.Pins = pins;
    }
    ~Miniport() override
    {
        Note("miniport:release");
        if (group != nullptr) {
            group->Release();
        }
        if (port != nullptr) {
            port->Release();
        }
        record.liveMiniports--;
    }

    DECLARE_STD_UNKNOWN()
    IMP_IMiniportWaveCyclic;

    PPORTWAVECYCLIC port = nullptr;
    PSERVICEGROUP group = nullptr;
    KSDATARANGE_AUDIO audio;
    KSDATARANGE analog;
    PKSDATARANGE audioRanges[1];
    PKSDATARANGE analogRanges[1];
    PCPIN_DESCRIPTOR pins[4];
    PCFILTER_DESCRIPTOR filter;
};

STDMETHODIMP_(NTSTATUS) Miniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
        IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic)) {
        *object = PVOID(PMINIPORTWAVECYCLIC(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) Miniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    *Description = &filter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
Miniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE, ULONG OutputBufferLength,
                                PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    Note("intersection(" + std::to_string(PinId) + ")");
    // record.intersectionStatus defaults to STATUS_NOT_IMPLEMENTED, so the miniport declines
    // unless a test sets it to STATUS_SUCCESS.
    if (record.intersectionStatus != STATUS_SUCCESS) {
        return record.intersectionStatus;
    }
    *ResultantFormatLength = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    if (OutputBufferLength == 0) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto range = reinterpret_cast<const KSDATARANGE_AUDIO*>(DataRange);
    // The caller's range sets valid bits, capped at 24. A range with a maximum of 32 gives 24, and
    // one with a maximum of 16 gives 16.
    auto bits = WORD(range->MaximumBitsPerSample < 24 ? range->MaximumBitsPerSample : 24);
    // The result is always stereo, 32-bit containers, extensible, at record.rate. Its size equals
    // the length checked above.
    std::vector<uint8_t> format = WaveFormat(record.rate, 32);
    reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(format.data())
        ->WaveFormatExt.Samples.wValidBitsPerSample = bits;
    std::memcpy(ResultantFormat, format.data(), format.size());
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) Miniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port)
{
    Note("miniport:init");
    // The service group is made before the port is kept, so a failure leaves neither stored.
    NTSTATUS status = PcNewServiceGroup(&group, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    port = Port;
    port->AddRef();
    // record.port is a copy of the pointer only, while the miniport holds its own reference.
    record.port = port;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
Miniport::NewStream(PMINIPORTWAVECYCLICSTREAM* StreamOut, PUNKNOWN OuterUnknown, POOL_TYPE, ULONG Pin,
                    BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                    PSERVICEGROUP* ServiceGroup)
{
    *StreamOut = nullptr;
    *DmaChannel = nullptr;
    *ServiceGroup = nullptr;
    std::string name = Capture ? "capture" : "render";
    Note(name + ":new(" + std::to_string(Pin) + ")");
    if (!NT_SUCCESS(record.newStreamStatus)) {
        return record.newStreamStatus;
    }
    auto wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(DataFormat);
    ULONG blockAlign = wave->WaveFormatEx.nBlockAlign;
    // 100 ms of audio, for example 48000 * 8 / 10 = 38400 bytes.
    ULONG bytes = record.rate * blockAlign / 10; // 100 ms
    PDMACHANNEL dma = nullptr;
    NTSTATUS status =
        port->NewMasterDmaChannel(&dma, nullptr, nullptr, bytes, TRUE, FALSE, DMA_WIDTH(-1), DMA_SPEED(-1));
    // lendNoBuffer skips AllocateBuffer, so the channel is handed out without a buffer.
    if (NT_SUCCESS(status) && !record.lendNoBuffer) {
        status = dma->AllocateBuffer(bytes, nullptr);
    }
    if (!NT_SUCCESS(status)) {
        if (dma != nullptr) {
            dma->Release();
        }
        return status;
    }
    Stream* stream = Make<Stream>(OuterUnknown);
    stream->name = name;
    stream->capture = Capture;
    stream->blockAlign = blockAlign;
    stream->dma = dma;
    stream->port = port;
    port->AddRef();
    stream->group = group;
    group->AddRef();
    {
        std::lock_guard<std::mutex> guard(record.lock);
        record.liveStreams++;
    }
    LARGE_INTEGER due;
    // A negative due time is relative and in 100 ns units, so the first tick comes after 1 ms and
    // repeats every kTickMs.
    due.QuadPart = -10000LL * kTickMs;
    KeSetTimerEx(&stream->timer, due, kTickMs, &stream->dpc);
    // The stream's reference, the extra DMA reference and the extra group reference go to the
    // caller. The stream keeps its own references, released in its destructor.
    stream->NonDelegatingAddRef();
    *StreamOut = stream;
    dma->AddRef();
    *DmaChannel = dma;
    group->AddRef();
    *ServiceGroup = group;
    return STATUS_SUCCESS;
}

} // namespace

WaveDoubleRecord& WaveRecord()
{
    return record;
}

void ResetWaveRecord()
{
    // liveMiniports and liveStreams are not reset, so they keep counting objects still alive from
    // earlier use.
    std::lock_guard<std::mutex> guard(record.lock);
    record.calls.clear();
    record.rate = 48000;
    record.newStreamStatus = STATUS_SUCCESS;
    record.intersectionStatus = STATUS_NOT_IMPLEMENTED;
    record.setStateStatus = STATUS_SUCCESS;
    record.lendNoBuffer = false;
    record.unregisterOnRelease = false;
    record.device = nullptr;
    record.rendered.clear();
    record.captureCounter = 0;
    record.notifies = 0;
    record.port = nullptr;
}

std::vector<std::string> TakeWaveCalls()
{
    std::lock_guard<std::mutex> guard(record.lock);
    std::vector<std::string> calls;
    // Swapping empties the list, so each call returns only what was noted since the previous one.
    calls.swap(record.calls);
    return calls;
}

PUNKNOWN NewWaveMiniportDouble()
{
    // Made with no outer unknown. The single reference is the caller's, returned through the
    // IMiniportWaveCyclic base.
    Miniport* miniport = Make<Miniport>(nullptr);
    miniport->NonDelegatingAddRef();
    return PUNKNOWN(PMINIPORTWAVECYCLIC(miniport));
}

std::vector<uint8_t> WaveFormat(ULONG rate, WORD bits, WORD channels, bool extensible)
{
    // Plain is KSDATAFORMAT plus WAVEFORMATEX (82 bytes), and extensible is the full
    // KSDATAFORMAT_WAVEFORMATEXTENSIBLE (104).
    std::vector<uint8_t> bytes(extensible ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)
                                          : sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    KSDATAFORMAT header = {};
    header.FormatSize = ULONG(bytes.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE wave = {};
    wave.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wave.Format.nChannels = channels;
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = bits;
    // For example, 32 bits in stereo gives a block align of 8 and 384000 bytes per second at 48000
    // Hz.
    wave.Format.nBlockAlign = WORD(bits / 8 * channels);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
    // 22 is the number of bytes that follow WAVEFORMATEX in WAVEFORMATEXTENSIBLE.
    wave.Format.cbSize = extensible ? 22 : 0;
    wave.Samples.wValidBitsPerSample = bits;
    wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.SampleSize = wave.Format.nBlockAlign;
    std::memcpy(bytes.data(), &header, sizeof(header));
    // Copies only as much of the extensible structure as the buffer holds, so the plain form ends
    // after its WAVEFORMATEX part.
    std::memcpy(bytes.data() + sizeof(header), &wave, bytes.size() - sizeof(header));
    return bytes;
}

} // namespace PortClsTest
