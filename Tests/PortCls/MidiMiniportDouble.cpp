// The MIDI miniport double.
#include "Tests/PortCls/MidiMiniportDouble.h"

#include <new>

namespace PortClsTest {

namespace {

constexpr ULONG kDoubleTag = 0x62446350; // "PcDb"

MidiDoubleRecord record;

void Note(const std::string& call)
{
    std::lock_guard<std::mutex> guard(record.lock);
    record.calls.push_back(call);
}

template <class T> T* Make(PUNKNOWN outer)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), kDoubleTag);
    return memory != nullptr ? new (memory) T(outer) : nullptr;
}

class Stream final : public IMiniportMidiStream, public CUnknown
{
public:
    explicit Stream(PUNKNOWN outer) : CUnknown(outer) {}
    ~Stream() override
    {
        Note(name + ":release");
        std::lock_guard<std::mutex> guard(record.lock);
        record.liveStreams--;
    }

    DECLARE_STD_UNKNOWN()
    // IMiniportMidiStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) override;
    STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) override;

    std::string name;
};

STDMETHODIMP_(NTSTATUS) Stream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportMidiStream)) {
        *object = PVOID(PMINIPORTMIDISTREAM(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) Stream::SetFormat(PKSDATAFORMAT)
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) Stream::SetState(KSSTATE State)
{
    Note(name + ":state(" + std::to_string(int(State)) + ")");
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) Stream::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead)
{
    std::lock_guard<std::mutex> guard(record.lock);
    record.readWhileNotifying = record.readWhileNotifying || record.notifying == std::this_thread::get_id();
    record.reads++;
    ULONG count = 0;
    auto bytes = static_cast<PUCHAR>(BufferAddress);
    while (count < BufferLength && !record.input.empty()) {
        bytes[count++] = record.input.front();
        record.input.pop_front();
    }
    *BytesRead = count;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) Stream::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten)
{
    std::lock_guard<std::mutex> guard(record.lock);
    if (record.refuseWrites > 0) {
        record.refuseWrites--;
        *BytesWritten = 0;
        return STATUS_SUCCESS;
    }
    auto bytes = static_cast<const uint8_t*>(BufferAddress);
    record.writes.emplace_back(KeQueryInterruptTimePrecise(nullptr),
                               std::vector<uint8_t>(bytes, bytes + BytesToWrite));
    *BytesWritten = BytesToWrite;
    return STATUS_SUCCESS;
}

class Miniport final : public IMiniportMidi, public CUnknown
{
public:
    explicit Miniport(PUNKNOWN outer) : CUnknown(outer)
    {
        record.liveMiniports++;
        range.FormatSize = sizeof(KSDATARANGE_MUSIC);
        range.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        range.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
        range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        bus.FormatSize = sizeof(KSDATARANGE);
        bus.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        bus.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI_BUS;
        bus.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        ranges[0] = &range;
        busRanges[0] = &bus;
        for (ULONG i = 0; i < 3; ++i) {
            PCPIN_DESCRIPTOR& pin = pins[i];
            pin = {};
            bool bridge = i == kDoubleBridgePin;
            pin.MaxGlobalInstanceCount = bridge ? 0 : ULONG(-1);
            pin.MaxFilterInstanceCount = bridge ? 0 : ULONG(-1);
            pin.KsPinDescriptor.DataRangesCount = 1;
            pin.KsPinDescriptor.DataRanges = bridge ? busRanges : ranges;
            pin.KsPinDescriptor.DataFlow = i == kDoubleCapturePin ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
            pin.KsPinDescriptor.Communication = bridge ? KSPIN_COMMUNICATION_NONE : KSPIN_COMMUNICATION_SINK;
            pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        }
        filter = {};
        filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        filter.PinCount = 3;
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
    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat,
                          PULONG ResultantFormatLength) override;
    // IMiniportMidi
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
         PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(void) Service() override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
              BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) override;

    PPORTMIDI port = nullptr;
    PSERVICEGROUP group = nullptr;
    KSDATARANGE range = {};
    KSDATARANGE bus = {};
    PKSDATARANGE ranges[1];
    PKSDATARANGE busRanges[1];
    PCPIN_DESCRIPTOR pins[3];
    PCFILTER_DESCRIPTOR filter;
};

STDMETHODIMP_(NTSTATUS) Miniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
        IsEqualGUIDAligned(iid, IID_IMiniportMidi)) {
        *object = PVOID(PMINIPORTMIDI(this));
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
Miniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) Miniport::Init(PUNKNOWN, PRESOURCELIST, PPORTMIDI Port, PSERVICEGROUP* ServiceGroup)
{
    port = Port;
    port->AddRef();
    NTSTATUS status = PcNewServiceGroup(&group, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    record.port = port;
    record.group = group;
    group->AddRef();
    *ServiceGroup = group;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) Miniport::Service() {}

STDMETHODIMP_(NTSTATUS)
Miniport::NewStream(PMINIPORTMIDISTREAM* StreamOut, PUNKNOWN OuterUnknown, POOL_TYPE, ULONG Pin,
                    BOOLEAN Capture, PKSDATAFORMAT, PSERVICEGROUP* ServiceGroup)
{
    *StreamOut = nullptr;
    *ServiceGroup = nullptr;
    std::string name = Capture ? "capture" : "render";
    Note(name + ":new(" + std::to_string(Pin) + ")");
    if (!NT_SUCCESS(record.newStreamStatus)) {
        return record.newStreamStatus;
    }
    Stream* stream = Make<Stream>(OuterUnknown);
    stream->name = name;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        record.liveStreams++;
    }
    stream->NonDelegatingAddRef();
    *StreamOut = stream;
    if (Capture) {
        group->AddRef();
        *ServiceGroup = group;
    }
    return STATUS_SUCCESS;
}

} // namespace

MidiDoubleRecord& MidiRecord()
{
    return record;
}

void ResetMidiRecord()
{
    std::lock_guard<std::mutex> guard(record.lock);
    record.calls.clear();
    record.writes.clear();
    record.input.clear();
    record.newStreamStatus = STATUS_SUCCESS;
    record.refuseWrites = 0;
    record.notifying = std::thread::id();
    record.readWhileNotifying = false;
    record.reads = 0;
    record.port = nullptr;
    record.group = nullptr;
}

std::vector<std::string> TakeMidiCalls()
{
    std::lock_guard<std::mutex> guard(record.lock);
    std::vector<std::string> calls;
    calls.swap(record.calls);
    return calls;
}

PUNKNOWN NewMidiMiniportDouble()
{
    Miniport* miniport = Make<Miniport>(nullptr);
    miniport->NonDelegatingAddRef();
    return PUNKNOWN(PMINIPORTMIDI(miniport));
}

} // namespace PortClsTest
