// Fuzz target: random format proposals, pin-creation formats and client data ranges sent to the
// miniports of a started unit's three wave filters, as port class hands them over (a value or
// format exactly as long as its size says). Any crash, sanitizer or verifier report or hang is a
// finding; so is a proposal answer that differs from an independent model, a stream opened with
// a format the filter does not offer, a position outside the buffer, or a rate hold left behind.
//
// An input is a sequence of operations, each a selector byte and its fields: a proposal (verb,
// 16-bit size, value bytes), a pin creation (filter, pin, capture, size, format bytes, then a
// state walk), or an intersection (filter, pin, buffer length, range size, range bytes).
#include "Fuzz/FuzzInput.h"
#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/WaveMiniport.h"
#include "Sys/sysw10/WaveStream.h"
#include "Tests/Support/DriverBench.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Each input runs at most 32 operations, and the loop in LLVMFuzzerTestOneInput stops sooner once
// the input is used up.
constexpr size_t kMaxOperations = 32;

// A failed check prints the broken rule to stderr and aborts, so the fuzzer keeps the input as a
// crash.
void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** wave format fuzzer: %s\n", what);
        std::abort();
    }
}

// The port handed to each miniport's Init: Init always succeeds, Notify does nothing, and both DMA
// channel requests fail with STATUS_NOT_SUPPORTED.
class QuietPort final : public IPortWaveCyclic, public CUnknown
{
public:
    explicit QuietPort(PUNKNOWN outer) : CUnknown(outer) {}
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override
    {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) override {}
    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN, DMA_SPEED) override
    {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN, DMA_WIDTH,
                        DMA_SPEED) override
    {
        return STATUS_NOT_SUPPORTED;
    }
};

// IUnknown and IPortWaveCyclic give the same pointer with a reference added; any other interface
// gets a null object and STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) QuietPort::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IPortWaveCyclic)) {
        *object = PVOID(PPORTWAVECYCLIC(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The proposal rule, written out independently of the driver.
NTSTATUS ModelProposal(const std::vector<uint8_t>& value, ULONG rate)
{
    // Little-endian reads at byte offsets into the value; u32 joins two u16 reads, so each read
    // needs its last byte inside the vector.
    auto u16 = [&](size_t at) { return uint32_t(value[at]) | uint32_t(value[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // The wave format starts at offset 64, after the 64-byte KSDATAFORMAT header, and the 18-byte
    // WAVEFORMATEX ends at 82, so shorter values cannot hold it.
    if (value.size() < 82) {
        return STATUS_NO_MATCH;
    }
    KSDATAFORMAT header;
    std::memcpy(&header, value.data(), sizeof(header));
    bool pcm = IsEqualGUID(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
               IsEqualGUID(header.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
               IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    uint32_t bits = u16(64 + 14);
    // Accepted: the extensible tag, two channels, exactly the filter's rate, 16 or 32 bits per
    // sample, and at offset 82 a value of 24 or less; the size test comes before u16(82) so that
    // read stays in range, and an 82- or 83-byte value fails it.
    bool ok = pcm && u16(64) == 0xFFFE && u16(66) == 2 && u32(68) == rate && (bits == 16 || bits == 32) &&
              value.size() >= 84 && u16(82) <= 24;
    return ok ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

class Environment : public SysTest::DriverBench
{
public:
    Environment()
    {
        Start();
        unit = StartUnit();
        Expect(unit != nullptr, "start a unit");
        set = &unit->adapter->usbDevice.waveSet;
        Expect(set->registeredCount == kWaveFilterCount, "three wave filters registered");
        // The quiet port lives in pool memory with one reference of the environment's own that is
        // never released.
        port = new (ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(QuietPort), 'tPzF')) QuietPort(nullptr);
        port->NonDelegatingAddRef();
        // For each filter: make the miniport, attach it to its subdevice, query
        // IMiniportWaveCyclic, then drop the creation reference so only the queried one is left,
        // and Init it with the adapter common object and the quiet port.
        for (ULONG i = 0; i < kWaveFilterCount; ++i) {
            PUNKNOWN unknown = nullptr;
            Expect(NT_SUCCESS(set->subdevices[i].CreateMiniport(nullptr, NonPagedPoolNx, &unknown)),
                   "miniport");
            set->subdevices[i].Attach(unknown);
            PVOID queried = nullptr;
            unknown->QueryInterface(IID_IMiniportWaveCyclic, &queried);
            unknown->Release();
            miniports[i] = static_cast<PMINIPORTWAVECYCLIC>(queried);
            Expect(NT_SUCCESS(miniports[i]->Init(PUNKNOWN(unit->adapter->adapterCommon), nullptr, port)),
                   "Init");
        }
    }

    // Sends one PROPOSEDATAFORMAT request the way port class would, with one of four verbs,
    // including SET and BASICSUPPORT together.
    void Propose(FuzzInput& input)
    {
        static const ULONG verbs[] = {KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_BASICSUPPORT,
                                      KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT};
        WaveMiniport* miniport = Miniport(input.Byte());
        ULONG verb = verbs[input.Byte() % 4];
        ULONG size = input.Word16() % 160;
        std::vector<uint8_t> value = input.Bytes(size);
        // Bytes may return fewer than size bytes at the end of the input; resize pads with zeros
        // so the value is always exactly size bytes long.
        value.resize(size);
        PCPROPERTY_ITEM item = {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, 0x202, WaveProposeFormat};
        PCPROPERTY_REQUEST request = {};
        request.MajorTarget = PUNKNOWN(static_cast<PMINIPORTWAVECYCLIC>(miniport));
        request.PropertyItem = &item;
        request.Verb = verb;
        request.ValueSize = size;
        // Its own allocation, so that a read past the value is reported.
        std::vector<uint8_t> buffer(value);
        // A zero-size request carries a null value.
        request.Value = size != 0 ? buffer.data() : nullptr;
        NTSTATUS status = WaveProposeFormat(&request);
        // After the handler, ValueSize may be at most the larger of the buffer size and 82: with
        // size 40, an answer of 82 passes and 90 fails.
        Expect(request.ValueSize <= std::max<ULONG>(size, 82), "a value size beyond the buffer or 82");
        // The model is compared only for a plain SET with room for a WAVEFORMATEX, and it reads
        // the untouched copy in value, not the buffer the handler was given.
        if (verb == KSPROPERTY_TYPE_SET && size >= 82) {
            Expect(status == ModelProposal(value, miniport->rate),
                   "a proposal answer differs from the model");
        }
    }

    // Opens a stream on pin 0 to 3 with a format of 64 to 143 bytes, walks it through random
    // states, then releases everything and checks the rate hold.
    void CreatePin(FuzzInput& input)
    {
        ULONG filter = input.Byte() % kWaveFilterCount;
        WaveMiniport* miniport = Miniport(filter);
        ULONG pin = input.Byte() % 4;
        BOOLEAN capture = (input.Byte() & 1) != 0;
        ULONG size = sizeof(KSDATAFORMAT) + input.Byte() % 80;
        std::vector<uint8_t> bytes(size);
        input.Fill(bytes.data(), size);
        // FormatSize is overwritten with the real length, so the miniport sees a format whose size
        // field matches its bytes.
        std::memcpy(bytes.data(), &size, sizeof(ULONG)); // FormatSize, as the port checked it
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        NTSTATUS status = static_cast<PMINIPORTWAVECYCLIC>(miniport)->NewStream(
            &stream, nullptr, NonPagedPoolNx, pin, capture, reinterpret_cast<PKSDATAFORMAT>(bytes.data()),
            &dma, &group);
        // Status and stream must agree: a stream exactly when the call succeeds.
        Expect(NT_SUCCESS(status) == (stream != nullptr),
               "a stream handed out on failure, or none on success");
        if (!NT_SUCCESS(status)) {
            Expect(set->HoldCount() == 0, "a failed pin holds the rate");
            return;
        }
        auto wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(bytes.data());
        Expect(wave->WaveFormatEx.nChannels == 2 && wave->WaveFormatEx.nSamplesPerSec == miniport->rate,
               "a stream at a format the filter does not offer");
        // The DMA buffer holds a tenth of a second: 48000 Hz with 8-byte blocks gives 48000 × 8 /
        // 10 = 38400 bytes.
        Expect(dma->BufferSize() == miniport->rate * wave->WaveFormatEx.nBlockAlign / 10,
               "a buffer of 100 ms");
        Expect(set->HoldCount() == 1, "an open stream holds the rate");
        // Zero to three state changes, and the position must stay inside the buffer after each
        // one.
        for (ULONG steps = input.Byte() % 4; steps > 0; --steps) {
            // The port refuses a state above RUN before a stream sees it; only the four states.
            stream->SetState(KSSTATE(input.Byte() % 4));
            ULONG position = 0;
            stream->GetPosition(&position);
            Expect(position < dma->BufferSize(), "a position outside the buffer");
        }
        ULONG framing = 0;
        stream->SetNotificationFreq(input.Byte(), &framing);
        // Group, DMA channel and stream are all released before the hold is checked, so one
        // stream's hold is gone before the next operation.
        group->Release();
        dma->Release();
        stream->Release();
        Expect(set->HoldCount() == 0, "a released stream still holds the rate");
    }

    // Offers a random client range against the first data range of a pin chosen modulo the
    // filter's pin count, with a result buffer of 0 to 199 bytes.
    void Intersect(FuzzInput& input)
    {
        ULONG filter = input.Byte() % kWaveFilterCount;
        WaveMiniport* miniport = Miniport(filter);
        PPCFILTER_DESCRIPTOR d = nullptr;
        miniport->GetDescription(&d);
        ULONG pin = input.Byte() % d->PinCount;
        ULONG length = input.Word16() % 200;
        ULONG size = sizeof(KSDATARANGE) + input.Byte() % 64;
        std::vector<uint8_t> range(size);
        input.Fill(range.data(), size);
        std::memcpy(range.data(), &size, sizeof(ULONG));
        // The vector has at least one byte so its data pointer is usable, but the miniport is
        // still told the real length, which may be 0.
        std::vector<uint8_t> result(std::max<ULONG>(length, 1));
        ULONG resultLength = 0;
        NTSTATUS status = miniport->DataRangeIntersection(pin, reinterpret_cast<PKSDATARANGE>(range.data()),
                                                          d->Pins[pin].KsPinDescriptor.DataRanges[0], length,
                                                          result.data(), &resultLength);
        if (status == STATUS_SUCCESS) {
            // A successful intersection must write exactly 104 bytes, and only into a buffer that
            // holds them.
            Expect(resultLength == 104 && length >= 104, "an intersection answer of another size");
        }
    }

private:
    WaveMiniport* Miniport(uint8_t index)
    {
        // Any byte picks a filter: the index is reduced modulo the filter count.
        return static_cast<WaveMiniport*>(miniports[index % kWaveFilterCount]);
    }

    SysTest::TestUnit* unit = nullptr;
    WaveSubdeviceSet* set = nullptr;
    QuietPort* port = nullptr;
    // Hold the queried miniport references; the environment never releases them.
    PMINIPORTWAVECYCLIC miniports[kWaveFilterCount] = {};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and never destroyed, so the unit, the port and the miniports, with
    // any state one input leaves in them, carry over to later inputs.
    static Environment* environment = new Environment();
    FuzzInput input(data, size);
    for (size_t operations = 0; operations < kMaxOperations && !input.Empty(); ++operations) {
        // The selector byte modulo 3 picks the operation; selectors 2, 5, 8 and so on all
        // intersect.
        switch (input.Byte() % 3) {
        case 0:
            environment->Propose(input);
            break;
        case 1:
            environment->CreatePin(input);
            break;
        default:
            environment->Intersect(input);
            break;
        }
    }
    return 0;
}
