// The wave filters' miniport and streams called as port class calls them, on a unit started
// through Plug and Play: the descriptors, the format proposal, the data-range intersection, pin
// creation with its format and rate rules, the DMA buffer and its position, the notification
// frequency and the state, with the rate the filters are registered for set by the panel.
#include "Sim/Clients/AudioEngineClient.h"
#include "Tests/Sys/WaveTestSupport.h"

#include <cstring>

namespace SysTest {
namespace {

// The panel rate each test starts from. The descriptors' ranges and every accepted pin format here
// are pinned to it.
constexpr ULONG kRate = 48000;

class WaveMiniportTest : public WaveFixture
{
protected:
    // Each test starts with the filters registered at 48000, checked before any Make call.
    void SetUp() override
    {
        WaveFixture::SetUp();
        ASSERT_TRUE(SetPanelRate(kRate));
        ASSERT_EQ(set->registeredRate, kRate);
    }
};

// Filter 0 (duplex) has four pins and two nodes; filter 2 (capture-only) has two pins and one
// node. Streaming pins allow one instance per filter and globally, bridge pins none.
TEST_F(WaveMiniportTest, DescriptorsPerKindWithTheirRangesAtTheFilterRate)
{
    struct Case
    {
        ULONG filter;
        ULONG pins;
        ULONG nodes;
        std::vector<KSPIN_DATAFLOW> flows;
        std::vector<bool> streaming;
        std::vector<ULONG> connections; // from node, from pin, to node, to pin
    };
    // F marks the filter itself as a connection end, so a quad like {F, 1, 0, 1} reads as filter
    // pin 1 into node 0's pin 1.
    constexpr ULONG F = PCFILTER_NODE;
    const Case cases[] = {
        {0,
         4,
         2,
         {KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_IN},
         {false, true, true, false},
         {F, 1, 0, 1, 0, 0, F, 0, F, 3, 1, 1, 1, 0, F, 2}},
        {2, 2, 1, {KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_IN}, {true, false}, {F, 1, 0, 1, 0, 0, F, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << c.filter);
        WaveMiniport* miniport = Make(c.filter);
        PPCFILTER_DESCRIPTOR d = nullptr;
        ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
        ASSERT_EQ(d->PinCount, c.pins);
        ASSERT_EQ(d->NodeCount, c.nodes);
        EXPECT_EQ(d->CategoryCount, 0u);
        for (ULONG i = 0; i < c.pins; ++i) {
            const PCPIN_DESCRIPTOR& pin = d->Pins[i];
            EXPECT_EQ(pin.KsPinDescriptor.DataFlow, c.flows[i]) << i;
            // The same flag decides both instance limits: 1 for a streaming pin, 0 for a bridge
            // pin.
            EXPECT_EQ(pin.MaxFilterInstanceCount, c.streaming[i] ? 1u : 0u) << i;
            EXPECT_EQ(pin.MaxGlobalInstanceCount, c.streaming[i] ? 1u : 0u) << i;
            ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
            const KSDATARANGE* range = pin.KsPinDescriptor.DataRanges[0];
            EXPECT_TRUE(IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
            if (c.streaming[i]) {
                EXPECT_EQ(pin.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
                EXPECT_TRUE(IsEqualGUID(*pin.KsPinDescriptor.Category, KSCATEGORY_AUDIO));
                // Only streaming pins whose data flows out of the filter carry a Name.
                EXPECT_EQ(pin.KsPinDescriptor.Name != nullptr, c.flows[i] == KSPIN_DATAFLOW_OUT);
                auto audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
                EXPECT_TRUE(IsEqualGUID(range->SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
                EXPECT_TRUE(IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
                EXPECT_EQ(audio->MaximumChannels, 2u);
                EXPECT_EQ(audio->MinimumBitsPerSample, 16u);
                EXPECT_EQ(audio->MaximumBitsPerSample, 32u);
                // Minimum and maximum both equal the registered rate. A pin range therefore names
                // exactly one rate, and a new rate needs a re-registration.
                EXPECT_EQ(audio->MinimumSampleFrequency, kRate);
                EXPECT_EQ(audio->MaximumSampleFrequency, kRate);
            } else {
                EXPECT_EQ(pin.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
                EXPECT_TRUE(IsEqualGUID(*pin.KsPinDescriptor.Category, KSNODETYPE_LINE_CONNECTOR));
                EXPECT_TRUE(IsEqualGUID(range->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
            }
        }
        // Four ULONGs per connection in c.connections, so the counts must agree before the slices
        // below are taken.
        ASSERT_EQ(d->ConnectionCount * 4, c.connections.size());
        for (ULONG i = 0; i < d->ConnectionCount; ++i) {
            const PCCONNECTION_DESCRIPTOR& k = d->Connections[i];
            EXPECT_EQ(std::vector<ULONG>({k.FromNode, k.FromNodePin, k.ToNode, k.ToNodePin}),
                      std::vector<ULONG>(c.connections.begin() + 4 * i, c.connections.begin() + 4 * i + 4));
        }
        ASSERT_NE(d->AutomationTable, nullptr);
        ASSERT_EQ(d->AutomationTable->PropertyCount, 1u);
        EXPECT_EQ(d->AutomationTable->Properties[0].Id, ULONG(KSPROPERTY_PIN_PROPOSEDATAFORMAT));
        // The expected flags value of the filter's single property. Proposal's item and the
        // basic-support answer use the same value.
        EXPECT_EQ(d->AutomationTable->Properties[0].Flags, 0x202u);
    }
}

// A proposal request on the filter, as port class hands it to the handler.
struct Proposal
{
    // Mirrors the filter's proposal property with WaveProposeFormat as handler. A test can change
    // Id to see the handler refuse other properties.
    PCPROPERTY_ITEM item = {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, 0x202, WaveProposeFormat};
    std::vector<UCHAR> value;
    PCPROPERTY_REQUEST request = {};

    NTSTATUS Send(WaveMiniport* miniport, ULONG verb, ULONG size, const void* data = nullptr)
    {
        // Fills with 0xCC so bytes the handler leaves alone are not mistaken for zeros. The
        // caller's data then overlays the start.
        value.assign(size, 0xCC);
        if (data != nullptr && size != 0) {
            std::memcpy(value.data(), data, size);
        }
        // The miniport reached through its cyclic-wave interface and cast to PUNKNOWN, the form
        // the handler gets as MajorTarget.
        request.MajorTarget = PUNKNOWN(static_cast<PMINIPORTWAVECYCLIC>(miniport));
        request.PropertyItem = &item;
        request.Verb = verb;
        request.ValueSize = size;
        // A size of 0 sends a null value, which is how the size-query cases below are built.
        request.Value = size != 0 ? value.data() : nullptr;
        return WaveProposeFormat(&request);
    }
};

// 104 bytes is a whole KSDATAFORMAT_WAVEFORMATEXTENSIBLE (64 + 40); 82 ends after the WAVEFORMATEX
// (64 + 18); 84 reaches wValidBitsPerSample and 83 stops one byte short. Unlike pin creation, the
// proposal takes 20 valid bits and refuses 32.
TEST_F(WaveMiniportTest, ProposalsMatchOnlyStereoExtensibleAtTheFilterRate)
{
    struct Case
    {
        const char* name;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        ULONG size;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"2 ch, 32 in 24", WaveFormat(2, 32, 24, kRate), 104, STATUS_SUCCESS},
        {"2 ch, 16 in 16", WaveFormat(2, 16, 16, kRate), 104, STATUS_SUCCESS},
        {"20 valid bits", WaveFormat(2, 32, 20, kRate), 104, STATUS_SUCCESS},
        {"1 channel", WaveFormat(1, 32, 24, kRate), 104, STATUS_NO_MATCH},
        {"8 bits", WaveFormat(2, 8, 8, kRate), 104, STATUS_NO_MATCH},
        {"another rate", WaveFormat(2, 32, 24, 96000), 104, STATUS_NO_MATCH},
        {"plain WAVEFORMATEX", WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM), 82, STATUS_NO_MATCH},
        {"32 valid bits", WaveFormat(2, 32, 32, kRate), 104, STATUS_NO_MATCH},
        {"valid bits not reached", WaveFormat(2, 32, 24, kRate), 83, STATUS_NO_MATCH},
        {"valid bits reached", WaveFormat(2, 32, 24, kRate), 84, STATUS_SUCCESS},
    };
    WaveMiniport* miniport = Make(0);
    for (const Case& c : cases) {
        Proposal proposal;
        // A truncated size sends only the leading bytes of the format.
        EXPECT_EQ(proposal.Send(miniport, KSPROPERTY_TYPE_SET, c.size, &c.format), c.status) << c.name;
    }
}

TEST_F(WaveMiniportTest, ProposalSizesVerbsAndBasicSupport)
{
    WaveMiniport* miniport = Make(1);
    auto good = WaveFormat(2, 32, 24, kRate);
    struct Case
    {
        const char* name;
        ULONG verb;
        ULONG size;
        NTSTATUS status;
        ULONG answeredSize;
    };
    // A SET or GET with no buffer is a size query: the answer is STATUS_BUFFER_OVERFLOW with
    // ValueSize 82. A SET under 82 bytes is too small and leaves ValueSize as sent. Basic support
    // writes the 40-byte KSPROPERTY_DESCRIPTION when 40 bytes fit, otherwise only the 4-byte
    // flags, and fails under 4.
    const Case cases[] = {
        {"query without a buffer", KSPROPERTY_TYPE_SET, 0, STATUS_BUFFER_OVERFLOW, 82},
        {"get without a buffer", KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, 82},
        {"81 bytes", KSPROPERTY_TYPE_SET, 81, STATUS_BUFFER_TOO_SMALL, 81},
        {"1 byte", KSPROPERTY_TYPE_SET, 1, STATUS_BUFFER_TOO_SMALL, 1},
        {"a get", KSPROPERTY_TYPE_GET, 104, STATUS_INVALID_PARAMETER, 104},
        {"basic support, 40 bytes", KSPROPERTY_TYPE_BASICSUPPORT, 40, STATUS_SUCCESS, 40},
        {"basic support, 39 bytes", KSPROPERTY_TYPE_BASICSUPPORT, 39, STATUS_SUCCESS, 4},
        {"basic support, 4 bytes", KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS, 4},
        {"basic support, 3 bytes", KSPROPERTY_TYPE_BASICSUPPORT, 3, STATUS_BUFFER_TOO_SMALL, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proposal proposal;
        std::vector<UCHAR> data(c.size);
        if (c.size != 0) {
            // Copies as much of the good format as the case's size holds, so short buffers still
            // carry a valid prefix.
            std::memcpy(data.data(), &good, std::min<size_t>(c.size, sizeof(good)));
        }
        EXPECT_EQ(proposal.Send(miniport, c.verb, c.size, data.data()), c.status);
        EXPECT_EQ(proposal.request.ValueSize, c.answeredSize);
        if (c.verb == KSPROPERTY_TYPE_BASICSUPPORT && NT_SUCCESS(c.status)) {
            ULONG flags = 0;
            // The first ULONG of a basic-support answer is the access flags, whether 4 or 40 bytes
            // came back.
            std::memcpy(&flags, proposal.value.data(), 4);
            EXPECT_EQ(flags, 0x202u);
        }
        if (c.answeredSize == 40) {
            KSPROPERTY_DESCRIPTION description;
            std::memcpy(&description, proposal.value.data(), sizeof(description));
            EXPECT_EQ(description.DescriptionSize, 40u);
            EXPECT_EQ(description.MembersListCount, 0u);
        }
    }
    Proposal other;
    // The same handler given another property id refuses with STATUS_INVALID_DEVICE_REQUEST.
    other.item.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    EXPECT_EQ(other.Send(miniport, KSPROPERTY_TYPE_SET, 104, &good), STATUS_INVALID_DEVICE_REQUEST);
}

// A client's stereo PCM data range as the intersection gets it.
KSDATARANGE_AUDIO ClientRange(ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate)
{
    // Starts from the simulator's client range, then sets the minimum bits and maximum rate so
    // each of the four bounds is chosen by the caller.
    KSDATARANGE_AUDIO client = Sim::AudioClientRange(minRate, maxBits);
    client.MinimumBitsPerSample = minBits;
    client.MaximumSampleFrequency = maxRate;
    return client;
}

// A match needs the client's minimum and maximum rate both at the filter rate; a span from 8000 to
// 192000 that contains it still finds none. The answer is always a 32-bit container: 16 valid bits
// for a 16-bit client, 24 for a 24- or 32-bit one.
TEST_F(WaveMiniportTest, DataRangeIntersection)
{
    struct Case
    {
        const char* name;
        ULONG filter;
        ULONG pin;
        ULONG minRate;
        ULONG maxRate;
        ULONG maxBits;
        ULONG bufferLength;
        NTSTATUS status;
        USHORT validBits;
    };
    const Case cases[] = {
        {"16 bits", 0, 1, kRate, kRate, 16, 104, STATUS_SUCCESS, 16},
        {"32 bits", 0, 2, kRate, kRate, 32, 200, STATUS_SUCCESS, 24},
        {"capture-only filter", 2, 0, kRate, kRate, 24, 104, STATUS_SUCCESS, 24},
        {"a span of rates", 0, 1, 8000, 192000, 32, 104, STATUS_NO_MATCH, 0},
        {"another rate", 0, 1, 96000, 96000, 32, 104, STATUS_NO_MATCH, 0},
        {"a short buffer", 0, 1, kRate, kRate, 32, 103, STATUS_BUFFER_TOO_SMALL, 0},
        {"the size query", 0, 1, kRate, kRate, 32, 0, STATUS_BUFFER_OVERFLOW, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveMiniport* miniport = Make(c.filter);
        PPCFILTER_DESCRIPTOR d = nullptr;
        ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
        KSDATARANGE_AUDIO client = ClientRange(16, c.maxBits, c.minRate, c.maxRate);
        // At least one byte so data() points somewhere even for the zero-length size query. 0xCC
        // marks untouched bytes.
        std::vector<UCHAR> result(std::max<ULONG>(c.bufferLength, 1), 0xCC);
        // A value no answer should give, so a call that never sets length is seen.
        ULONG length = 0xFFFF;
        NTSTATUS status = miniport->DataRangeIntersection(c.pin, &client.DataRange,
                                                          d->Pins[c.pin].KsPinDescriptor.DataRanges[0],
                                                          c.bufferLength, result.data(), &length);
        EXPECT_EQ(status, c.status);
        // Only the size query reports the 104 bytes a full answer needs.
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(length, 104u);
        }
        // Goes by the status actually returned, so a wrong failure skips the decoding below,
        // already reported by the check above.
        if (status != STATUS_SUCCESS) {
            continue;
        }
        EXPECT_EQ(length, 104u);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
        std::memcpy(&f, result.data(), sizeof(f));
        EXPECT_EQ(f.DataFormat.FormatSize, 104u);
        EXPECT_EQ(f.DataFormat.SampleSize, 8u);
        EXPECT_TRUE(IsEqualGUID(f.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        EXPECT_EQ(f.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(f.WaveFormatExt.Format.nChannels, 2);
        EXPECT_EQ(f.WaveFormatExt.Format.nSamplesPerSec, kRate);
        EXPECT_EQ(f.WaveFormatExt.Format.wBitsPerSample, 32);
        // 2 channels of 4-byte containers: 8 bytes per frame, 8 × 48000 = 384000 bytes per second.
        EXPECT_EQ(f.WaveFormatExt.Format.nBlockAlign, 8);
        EXPECT_EQ(f.WaveFormatExt.Format.nAvgBytesPerSec, 8 * kRate);
        // 22 is the extension's length, 40 - 18.
        EXPECT_EQ(f.WaveFormatExt.Format.cbSize, 22);
        EXPECT_EQ(f.WaveFormatExt.Samples.wValidBitsPerSample, c.validBits);
        // Front left plus front right, the usual stereo mask.
        EXPECT_EQ(f.WaveFormatExt.dwChannelMask, 3u);
        EXPECT_TRUE(IsEqualGUID(f.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    }
}

// Whatever the intersection answers opens a pin: for every widest sample a client's range may
// name, from 8 to 32 bits, the answer is either no match or a format that NewStream takes, with
// no more valid bits than the client asked for. From 16 bits on there is always an answer.
TEST_F(WaveMiniportTest, EveryIntersectionOpensAPin)
{
    WaveMiniport* miniport = Make(0);
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
    for (ULONG pin : {kDuplexRender, kDuplexCapture}) {
        for (ULONG maxBits = 8; maxBits <= 32; ++maxBits) {
            SCOPED_TRACE(testing::Message() << "pin " << pin << ", " << maxBits << " bits");
            KSDATARANGE_AUDIO client = ClientRange(8, maxBits, kRate, kRate);
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = {};
            ULONG length = 0;
            NTSTATUS status = miniport->DataRangeIntersection(
                pin, &client.DataRange, d->Pins[pin].KsPinDescriptor.DataRanges[0], sizeof(f), &f, &length);
            // A client limited below 16 bits gets no match.
            if (maxBits < 16) {
                EXPECT_EQ(status, STATUS_NO_MATCH);
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS);
            // Valid bits never exceed the client's maximum, so the answer is one the client can
            // take.
            EXPECT_LE(f.WaveFormatExt.Samples.wValidBitsPerSample, maxBits);
            WaveTestStream s;
            // The capture flag follows the pin, so the stream opens in the direction the
            // intersection was asked for.
            Open(miniport, pin, pin == kDuplexCapture, f, &s);
            EXPECT_EQ(s.status, STATUS_SUCCESS)
                << f.WaveFormatExt.Samples.wValidBitsPerSample << " valid bits";
        }
    }
}

// Accepted: plain 16-bit PCM, packed 24 and 32 valid bits. Refused: 20 valid bits, 1 or 3
// channels, 8- or 40-bit containers, another rate, a block align that isn't channels × bytes, an
// extensible format of only 82 bytes, cbSize under 22, a non-PCM subformat, and a WAVEFORMATEX
// whose subformat disagrees with its PCM tag.
TEST_F(WaveMiniportTest, PinCreationChecksTheFormat)
{
    struct Case
    {
        const char* name;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        NTSTATUS status;
    };
    auto badAlign = WaveFormat(2, 32, 24, kRate);
    badAlign.WaveFormatExt.Format.nBlockAlign = 4;
    auto shortExtensible = WaveFormat(2, 32, 24, kRate);
    shortExtensible.DataFormat.FormatSize = 82;
    auto smallCb = WaveFormat(2, 32, 24, kRate);
    smallCb.WaveFormatExt.Format.cbSize = 21;
    auto notPcm = WaveFormat(2, 32, 24, kRate);
    notPcm.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    auto tagGuid = WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM);
    // Changes only Data1, so the subformat GUID no longer matches the WAVE_FORMAT_PCM tag.
    tagGuid.DataFormat.SubFormat.Data1 = 3;
    const Case cases[] = {
        {"2 ch, 32 in 24", WaveFormat(2, 32, 24, kRate), STATUS_SUCCESS},
        {"2 ch, 16-bit PCM", WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM), STATUS_SUCCESS},
        {"2 ch, packed 24", WaveFormat(2, 24, 24, kRate), STATUS_SUCCESS},
        {"32 valid bits", WaveFormat(2, 32, 32, kRate), STATUS_SUCCESS},
        {"1 channel", WaveFormat(1, 32, 24, kRate), STATUS_INVALID_PARAMETER},
        {"3 channels", WaveFormat(3, 32, 24, kRate), STATUS_INVALID_PARAMETER},
        {"8 bits", WaveFormat(2, 8, 8, kRate), STATUS_INVALID_PARAMETER},
        {"40 bits", WaveFormat(2, 40, 24, kRate), STATUS_INVALID_PARAMETER},
        {"20 valid bits", WaveFormat(2, 32, 20, kRate), STATUS_INVALID_PARAMETER},
        {"a supported other rate", WaveFormat(2, 32, 24, 96000), STATUS_INVALID_PARAMETER},
        {"a wrong block align", badAlign, STATUS_INVALID_PARAMETER},
        {"an extensible format of 82 bytes", shortExtensible, STATUS_INVALID_PARAMETER},
        {"cbSize 21", smallCb, STATUS_INVALID_PARAMETER},
        {"not PCM", notPcm, STATUS_INVALID_PARAMETER},
        {"another tag's subformat", tagGuid, STATUS_INVALID_PARAMETER},
    };
    WaveMiniport* miniport = Make(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveTestStream stream;
        Open(miniport, kDuplexRender, false, c.format, &stream);
        EXPECT_EQ(stream.status, c.status);
    }
    // The test expects no rate hold once the loop's streams are gone, refused opens included.
    EXPECT_EQ(set->HoldCount(), 0);
}

// A filter's pin takes one stream at a time. Another filter's pin opens at the held rate, a third
// refuses 96000, and each open stream adds one hold.
TEST_F(WaveMiniportTest, OneStreamPerSlotAndTheRateRuleAcrossFilters)
{
    WaveMiniport* first = Make(0);
    WaveMiniport* second = Make(1);
    WaveMiniport* third = Make(2);
    WaveTestStream render;
    Open(first, kDuplexRender, false, WaveFormat(2, 32, 24, kRate), &render);
    ASSERT_EQ(render.status, STATUS_SUCCESS);
    EXPECT_EQ(set->HoldCount(), 1);
    // The held rate is the first stream's 48000.
    EXPECT_EQ(HeldRate(set), kRate);

    WaveTestStream again;
    Open(first, kDuplexRender, false, WaveFormat(2, 32, 24, kRate), &again);
    EXPECT_EQ(again.status, STATUS_INSUFFICIENT_RESOURCES) << "the slot is in use";

    WaveTestStream capture;
    Open(second, kDuplexCapture, true, WaveFormat(2, 32, 24, kRate), &capture);
    EXPECT_EQ(capture.status, STATUS_SUCCESS) << "a second filter's pin at the running rate";
    WaveTestStream other;
    Open(third, 0, true, WaveFormat(2, 32, 24, 96000), &other);
    EXPECT_EQ(other.status, STATUS_INVALID_PARAMETER) << "another rate, though the device supports it";
    EXPECT_EQ(set->HoldCount(), 2);

    render.Release();
    capture.Release();
    EXPECT_EQ(set->HoldCount(), 0);
    WaveTestStream reopened;
    // Once both are released the slot takes a stream again, here with another format at the same
    // rate.
    Open(first, kDuplexRender, false, WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM), &reopened);
    EXPECT_EQ(reopened.status, STATUS_SUCCESS) << "the slot is free again";
}

// An ASIO command moves the device to 96000. With the switch on, the filters stay at 48000: on the
// internal clock a 48000 pin opens and the device returns to 48000, while on an external clock it
// is refused and the device stays at 96000. With the switch off, the filters follow to 96000 and a
// pin opens there.
TEST_F(WaveMiniportTest, ADeviceOnItsExternalClockTakesPinsOnlyAtItsCurrentRate)
{
    struct Case
    {
        const char* name;
        ULONG syncOff;
        bool external;
        ULONG pinRate;
        NTSTATUS status;
        ULONG deviceRate; // after the pin opened, or was refused
    };
    // The session moves the unit to 96000 Hz; the sync switch keeps the filters at 48000 Hz.
    const Case cases[] = {
        {"internal clock, filters kept at the older rate", 1, false, kRate, STATUS_SUCCESS, kRate},
        {"external clock, filters kept at the older rate", 1, true, kRate, STATUS_INVALID_PARAMETER, 96000},
        {"external clock, filters at the current rate", 0, true, 96000, STATUS_SUCCESS, 96000},
    };
    StreamEngine* engine = &adapter->usbDevice.engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetPanelRate(kRate));
        SetSyncOff(c.syncOff);
        // The command is posted between AcquireNodeSet and ReleaseNodeSet, and the test expects 1
        // back.
        engine->AcquireNodeSet();
        EXPECT_EQ(engine->PostStreamCommand(kStreamCommandRateFromAsio, 96000), 1u);
        engine->ReleaseNodeSet();
        EXPECT_EQ(RunningRate(engine), 96000u);
        EXPECT_EQ(set->registeredRate, c.pinRate);
        unit->station->SetExternalClock(c.external, c.external);
        Machine().RunFor(1100 * kMs); // a clock check reads the status
        // StatusByte6 reads nonzero only when the device reports the external clock.
        EXPECT_EQ(StatusByte6(&engine->clock) != 0, c.external);

        WaveMiniport* miniport = Make(0);
        WaveTestStream s;
        Open(miniport, kDuplexRender, false, WaveFormat(2, 32, 24, c.pinRate), &s);
        EXPECT_EQ(s.status, c.status);
        // Gives the engine time to act on the pin's open or refusal before the device rate is
        // read.
        Machine().RunFor(20 * kMs);
        EXPECT_EQ(unit->station->DeviceRate(), c.deviceRate);
        EXPECT_EQ(set->HoldCount(), NT_SUCCESS(c.status) ? 1 : 0);
        s.Release();
        // Back to the internal clock, with a clock check to see it, so the next case starts on the
        // internal clock.
        unit->station->SetExternalClock(false, false);
        Machine().RunFor(1100 * kMs);
        SetSyncOff(0);
    }
}

TEST_F(WaveMiniportTest, TheDmaBufferHolds100MsAndNormalisesToTime)
{
    struct Case
    {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        ULONG bytes;
        LONGLONG time; // of the whole buffer, 100 ns
    };
    const Case cases[] = {
        {WaveFormat(2, 32, 24, kRate), 38400, 1000000},
        {WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM), 19200, 1000000},
        // 10,000,000 / 6 is divided first: the packed format loses a little.
        {WaveFormat(2, 24, 24, kRate), 28800, 999999},
    };
    WaveMiniport* miniport = Make(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        WaveTestStream s;
        Open(miniport, kDuplexRender, false, c.format, &s);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        // 100 ms at 48000 is 4800 frames: 4800 × 8 = 38400, × 4 = 19200, × 6 = 28800 bytes.
        EXPECT_EQ(s.dma->BufferSize(), c.bytes);
        EXPECT_EQ(s.dma->AllocatedBufferSize(), c.bytes);
        EXPECT_EQ(s.dma->MaximumBufferSize(), c.bytes);
        EXPECT_NE(s.dma->SystemAddress(), nullptr);
        // The test expects the physical address to read the same as the system address.
        EXPECT_EQ(s.dma->PhysicalAddress().QuadPart, LONGLONG(ULONG_PTR(s.dma->SystemAddress())));
        LONGLONG position = c.bytes;
        // 10,000,000 / 8 = 1,250,000 per frame byte-block, so 38400 × 1,250,000 / 48000 =
        // 1,000,000, which is 100 ms.
        EXPECT_EQ(s.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, c.time) << "100 ms";
        // A smaller size is taken as is; a larger one stops at the allocation.
        s.dma->SetBufferSize(c.bytes / 2);
        EXPECT_EQ(s.dma->BufferSize(), c.bytes / 2);
        s.dma->SetBufferSize(c.bytes * 2);
        EXPECT_EQ(s.dma->BufferSize(), c.bytes) << "never past the buffer";
    }
}

// SetNotificationFreq answers the engine's period whatever interval is asked: the period table's
// entry for the buffer-size index (1, 1, 1, 1, 2, 3, 3, 4, 5, 10 ms), or 10 ms at every index in
// low-latency mode; the framing is that many milliseconds of the stream's frames.
TEST_F(WaveMiniportTest, NotificationFrequencyIsTheEnginePeriod)
{
    struct Case
    {
        ULONG lowLatency;
        ULONG bufSize;
        USHORT bits;
        ULONG periodMs;
        ULONG framing;
    };
    // Framing is period × 48 frames per ms × block align. Index 4 at 16 bits: 2 × 48 × 4 = 384
    // bytes.
    const Case cases[] = {
        {0, 0, 32, 1, 48 * 8},       {0, 3, 32, 1, 48 * 8},       {0, 4, 16, 2, 2 * 48 * 4},
        {0, 5, 32, 3, 3 * 48 * 8},   {0, 7, 24, 4, 4 * 48 * 6},   {0, 8, 32, 5, 5 * 48 * 8},
        {0, 9, 32, 10, 10 * 48 * 8}, {1, 0, 32, 10, 10 * 48 * 8}, {1, 5, 16, 10, 10 * 48 * 4},
    };
    WaveMiniport* miniport = Make(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "low latency " << c.lowLatency << ", index " << c.bufSize << ", "
                                        << c.bits << " bits");
        {
            // Sets the active and requested blocks alike under the settings lock, so both copies
            // carry the case's low-latency flag and index.
            GlobalSettings* settings = g_Driver.settings;
            KIRQL irql;
            KeAcquireSpinLock(&settings->settingsLock, &irql);
            for (UnitSettingsBlock* block : {&settings->active, &settings->requested}) {
                block->asioLL2 = c.lowLatency;
                block->bufSize2 = c.bufSize;
            }
            KeReleaseSpinLock(&settings->settingsLock, irql);
        }
        WaveTestStream s;
        Open(miniport, kDuplexRender, false, WaveFormat(2, c.bits, c.bits, kRate), &s);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        // Intervals from 1 to 1000 ms all get the same period back.
        for (ULONG interval : {1u, 10u, 100u, 1000u}) {
            ULONG framing = 0;
            EXPECT_EQ(s.stream->SetNotificationFreq(interval, &framing), c.periodMs) << interval;
            EXPECT_EQ(framing, c.framing) << interval;
        }
    }
}

TEST_F(WaveMiniportTest, RunningStreamsMoveTheirPositionAndNotify)
{
    WaveMiniport* miniport = Make(0);
    WaveTestStream s;
    Open(miniport, kDuplexRender, false, WaveFormat(2, 32, 24, kRate), &s);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    Machine().RunFor(50 * kMs);
    ULONG position = 1;
    EXPECT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0u) << "stopped";
    EXPECT_EQ(port->notifies.load(), 0);

    EXPECT_EQ(s.stream->SetState(KSSTATE(-1)), STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Machine().RunFor(50 * kMs);
    EXPECT_EQ(s.stream->GetPosition(&position), STATUS_SUCCESS);
    // After 50 ms running, the position stays inside the 38400-byte buffer and lands on whole
    // 8-byte frames.
    EXPECT_LT(position, 38400u);
    EXPECT_EQ(position % 8, 0u);
    EXPECT_GT(port->notifies.load(), 0);
    // Notifications go to the miniport's own service group.
    EXPECT_EQ(port->lastGroup, miniport->serviceGroup);

    EXPECT_EQ(s.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ULONG paused = 0;
    s.stream->GetPosition(&paused);
    int notifies = port->notifies.load();
    Machine().RunFor(50 * kMs);
    s.stream->GetPosition(&position);
    EXPECT_EQ(position, paused);
    EXPECT_EQ(port->notifies.load(), notifies) << "a paused stream is not notified";
    auto other = WaveFormat(2, 32, 24, 96000);
    // Refused here while the pin is paused, with a format that also carries another rate.
    EXPECT_EQ(s.stream->SetFormat(&other.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
}

// SetFormat takes a new format only on a stopped pin, with a valid format, and with no other
// client's nodes on the engine. The buffer is then remade for the new format: 4800 frames × 4 =
// 19200 bytes.
TEST_F(WaveMiniportTest, SetFormatMovesAStoppedSoleStreamToTheNewBuffer)
{
    WaveMiniport* duplex = Make(0);
    WaveTestStream s;
    Open(duplex, kDuplexRender, false, WaveFormat(2, 32, 24, kRate), &s);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    auto pcm = WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM);
    auto mono = WaveFormat(1, 16, 16, kRate, WAVE_FORMAT_PCM);

    s.stream->SetState(KSSTATE_RUN);
    EXPECT_EQ(s.stream->SetFormat(&pcm.DataFormat), STATUS_INVALID_DEVICE_REQUEST) << "running";
    s.stream->SetState(KSSTATE_STOP);
    EXPECT_EQ(s.stream->SetFormat(&mono.DataFormat), STATUS_INVALID_DEVICE_REQUEST) << "a bad format";
    // A refused format leaves the old 38400-byte buffer.
    EXPECT_EQ(s.dma->BufferSize(), 38400u);

    // Another client's nodes on the engine keep the format.
    WaveMiniport* other = Make(1);
    WaveTestStream second;
    Open(other, kDuplexCapture, true, WaveFormat(2, 32, 24, kRate), &second);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(s.stream->SetFormat(&pcm.DataFormat), STATUS_INVALID_DEVICE_REQUEST) << "another client";
    second.Release();

    EXPECT_EQ(s.stream->SetFormat(&pcm.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->BufferSize(), 19200u);
    EXPECT_NE(s.dma->SystemAddress(), nullptr);
    EXPECT_EQ(set->HoldCount(), 1);
    // The stream's two mixer nodes are back on the engine after the move.
    EXPECT_EQ(adapter->usbDevice.engine.mixer.nodeCount, 2u) << "its two nodes attached again";
    s.stream->SetState(KSSTATE_RUN);
    Machine().RunFor(30 * kMs);
    ULONG position = 0;
    s.stream->GetPosition(&position);
    EXPECT_LT(position, 19200u);
    // Positions now land on 4-byte frames inside the 19200-byte buffer.
    EXPECT_EQ(position % 4, 0u);
}

TEST_F(WaveMiniportTest, AUnitPulledOutUnderRunningStreamsLetsThemEnd)
{
    WaveMiniport* duplex = Make(0);
    WaveMiniport* captureOnly = Make(2);
    WaveTestStream render;
    WaveTestStream capture;
    Open(duplex, kDuplexRender, false, WaveFormat(2, 32, 24, kRate), &render);
    Open(captureOnly, 0, true, WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM), &capture);
    ASSERT_EQ(render.status, STATUS_SUCCESS);
    ASSERT_EQ(capture.status, STATUS_SUCCESS);
    render.stream->SetState(KSSTATE_RUN);
    capture.stream->SetState(KSSTATE_RUN);
    Machine().RunFor(30 * kMs);
    // Removes the unit while both pins run. The streams must still answer, stop and release,
    // leaving no hold.
    UnplugUnit(*unit);
    Machine().RunFor(30 * kMs);
    ULONG position = 0;
    EXPECT_EQ(render.stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_LT(position, render.dma->BufferSize());
    render.stream->SetState(KSSTATE_STOP);
    render.Release();
    capture.Release();
    EXPECT_EQ(set->HoldCount(), 0);
    // The fixture's end checks that nothing of the unit is left.
}

// RUN, PAUSE, RUN goes on where the pin paused: the position carries on, and a capture pin does
// not drop its start-up packets again. Only a pin that went through STOP starts again from 0.
TEST_F(WaveMiniportTest, APausedPinGoesOnAndAStoppedOneStartsFromZero)
{
    struct Case
    {
        const char* name;
        ULONG pin;
        bool capture;
    };
    const Case cases[] = {{"render", kDuplexRender, false}, {"capture", kDuplexCapture, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveTestStream s;
        Open(Make(0), c.pin, c.capture, WaveFormat(2, 32, 24, kRate), &s);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        // The slot behind the stream. Its node's startOffset is where a capture pin's start-up
        // drop shows.
        WaveStreamSlot* slot = static_cast<WaveStream*>(s.stream)->slot;
        s.stream->SetState(KSSTATE_RUN);
        // Past a capture pin's start-up drop.
        Machine().RunFor(133 * kMs);
        s.stream->SetState(KSSTATE_PAUSE);
        ULONG paused = 0;
        s.stream->GetPosition(&paused);
        EXPECT_NE(paused, 0u);
        // Past the start-up drop, the offset reads 0, and pausing does not set it again.
        EXPECT_EQ(slot->node.startOffset, 0u);
        Machine().RunFor(20 * kMs);

        s.stream->SetState(KSSTATE_RUN);
        ULONG position = 0;
        s.stream->GetPosition(&position);
        EXPECT_EQ(position, paused);
        EXPECT_EQ(slot->node.startOffset, 0u);
        Machine().RunFor(10 * kMs);
        s.stream->GetPosition(&position);
        EXPECT_NE(position, paused);

        // The sequence passes through STOP, which resets the position to 0. On RUN a capture pin's
        // start offset is set to latencyCount again, while a render pin's stays 0.
        for (KSSTATE state :
             {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            s.stream->SetState(state);
        }
        s.stream->GetPosition(&position);
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(slot->node.startOffset, c.capture ? slot->latencyCount : 0u);
        s.stream->SetState(KSSTATE_STOP);
    }
}

// A stream's time from its byte position at 192 kHz, for a stream that ran for days: the
// quotient 10,000,000 / blockAlign taken first as before, and no overflow past 55.6 days.
TEST_F(WaveMiniportTest, StreamTimeOfAYearAt192kHz)
{
    ASSERT_TRUE(SetPanelRate(192000));
    // Gives the panel change time to reach the filters before the registered rate is checked.
    Machine().RunFor(200 * kMs);
    ASSERT_EQ(set->registeredRate, 192000u);
    struct Format
    {
        USHORT bits;
        USHORT validBits;
        ULONG blockAlign;
    };
    for (Format f : {Format{32, 24, 8}, Format{24, 24, 6}}) {
        WaveTestStream s;
        Open(Make(0), kDuplexRender, false, WaveFormat(2, f.bits, f.validBits, 192000), &s);
        ASSERT_EQ(s.status, STATUS_SUCCESS);
        // The quotient is taken first: 1,250,000 for 8-byte blocks, 1,666,666 for 6-byte ones.
        const LONGLONG perBlock = 10000000 / f.blockAlign;
        for (LONGLONG days : {1, 55, 56, 365}) {
            SCOPED_TRACE(testing::Message() << days << " days, block " << f.blockAlign);
            // Whole days plus five frames. One day at 8-byte blocks is 86400 × 192000 × 8 bytes,
            // and times 1,250,000 that is about 1.66e17, so 56 days pass the signed 64-bit limit
            // of about 9.22e18. The expected value is therefore computed in 128 bits.
            const LONGLONG bytes = days * 86400 * 192000 * f.blockAlign + 5 * f.blockAlign;
            LONGLONG position = bytes;
            EXPECT_EQ(s.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
            EXPECT_EQ(position, (LONGLONG)((__int128)bytes * perBlock / 192000));
            if (f.blockAlign == 8) {
                // With 8-byte blocks the days part divides exactly, leaving 5 × 10,000,000 /
                // 192000 = 260 for the five frames.
                EXPECT_EQ(position, days * 86400 * 10000000 + 5 * 10000000 / 192000);
            }
        }
        s.Release();
    }
}

// A stopped pin given a new format while the unit is in D3 is told and keeps its format; after
// the wake it runs, and the new format is taken.
TEST_F(WaveMiniportTest, ANewFormatWhilePoweredDownIsRefusedAndThePinRunsAfterTheWake)
{
    WaveTestStream s;
    Open(Make(0), kDuplexRender, false, WaveFormat(2, 32, 24, kRate), &s);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    auto pcm = WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM);
    ASSERT_EQ(Manager().Sleep(), STATUS_SUCCESS);
    // In D3 the format is refused and the 38400-byte buffer kept.
    EXPECT_EQ(s.stream->SetFormat(&pcm.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s.dma->BufferSize(), 38400u);
    ASSERT_EQ(Manager().Wake(), STATUS_SUCCESS);
    // Lets the wake settle before the pin is run.
    Machine().RunFor(20 * kMs);

    s.stream->SetState(KSSTATE_RUN);
    Machine().RunFor(30 * kMs);
    ULONG position = 0;
    s.stream->GetPosition(&position);
    EXPECT_NE(position, 0u) << "the pin runs after the wake";
    s.stream->SetState(KSSTATE_STOP);
    // Once stopped after the wake, the same format is taken and the buffer remade at 19200 bytes.
    EXPECT_EQ(s.stream->SetFormat(&pcm.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(s.dma->BufferSize(), 19200u);
    s.stream->SetState(KSSTATE_RUN);
    Machine().RunFor(30 * kMs);
    s.stream->GetPosition(&position);
    EXPECT_NE(position, 0u);
    s.stream->SetState(KSSTATE_STOP);
}

// A smaller buffer set through the DMA channel (as a port trims it to whole notifications) is
// where the engine wraps too: the position never passes it, and the device plays only from it.
TEST_F(WaveMiniportTest, ASmallerBufferSizeIsWhereThePositionWraps)
{
    WaveTestStream s;
    Open(Make(0), kDuplexRender, false, WaveFormat(2, 32, 24, kRate), &s);
    ASSERT_EQ(s.status, STATUS_SUCCESS);
    // 19204 bytes is not a multiple of 8, so it is trimmed down to 19200, 2400 frames.
    const ULONG size = 38400 / 2 + 4; // not a whole frame: trimmed to one
    s.dma->SetBufferSize(size);
    EXPECT_EQ(s.dma->BufferSize(), 19200u);
    s.stream->SetState(KSSTATE_RUN);
    ULONG highest = 0;
    // 20 samples 7 ms apart span 140 ms, nearly three passes through the 50 ms the shortened
    // buffer holds at 384000 bytes per second. The highest position must stay under 19200 yet pass
    // its half.
    for (int i = 0; i < 20; ++i) {
        Machine().RunFor(7 * kMs);
        ULONG position = 0;
        s.stream->GetPosition(&position);
        highest = std::max(highest, position);
    }
    EXPECT_LT(highest, 19200u);
    EXPECT_GT(highest, 9600u);
    s.stream->SetState(KSSTATE_STOP);
}

} // namespace
} // namespace SysTest
