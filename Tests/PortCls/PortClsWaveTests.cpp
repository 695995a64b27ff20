// Port class's WaveCyclic port: the filter's device interfaces and pin properties, data-range
// intersection (the miniport's first, the port's own otherwise), proposals routed to the
// miniport's property handler, pin creation and its refusals, the KS state walk, format
// changes, positions followed at notifications served from the group's DPC, and a filter
// unregistered from inside the release of its own stream.
#include "Platform/Nt/ExHost.h"
#include "Tests/PortCls/WavePortFixture.h"

#include <cstring>

namespace PortClsTest {
namespace {

using Calls = std::vector<std::string>;

KSP_PIN PinInstance(ULONG pin)
{
    // Zeroing the instance leaves PinId as the only nonzero field, so Reserved goes out as 0.
    KSP_PIN instance = {};
    instance.PinId = pin;
    return instance;
}

// A pin property of the filter, with the pin part of KSP_PIN as the instance.
DWORD PinQuery(Sim::AudioEngineClient& client, ULONG id, ULONG pin, void* value, ULONG size,
               ULONG* returned = nullptr)
{
    // Client().Property is given only the bytes after the KSPROPERTY header, that is PinId and
    // Reserved, as the instance data.
    KSP_PIN instance = PinInstance(pin);
    return client.Property(nullptr, KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET,
                           reinterpret_cast<PUCHAR>(&instance) + sizeof(KSPROPERTY),
                           sizeof(KSP_PIN) - sizeof(KSPROPERTY), value, size, returned);
}

const WAVEFORMATEX& Wave(const std::vector<uint8_t>& format)
{
    // A wave format buffer is a KSDATAFORMAT header followed directly by its WAVEFORMATEX. The
    // buffer must be at least that long.
    return *reinterpret_cast<const WAVEFORMATEX*>(format.data() + sizeof(KSDATAFORMAT));
}

TEST_F(WavePortFixture, TheFilterIsFoundUnderAudioRenderAndCaptureAndDescribesItsPins)
{
    for (const GUID* category : {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE}) {
        auto paths = Platform::PortCls::SubdeviceInterfacePaths(fdo, *category);
        // Exactly one interface is registered under each of the three categories.
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(paths[0].substr(paths[0].size() - 10), u"\\Wave1-1-2");
    }
    auto paths = Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO);
    // WaveFilters must keep every audio path, so the filter counts as a wave filter.
    EXPECT_EQ(Sim::AudioEngineClient::WaveFilters(process, paths), paths);

    ULONG count = 0;
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, nullptr,
                                0, &count, sizeof(count), nullptr),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(count, 4u);
    struct Row
    {
        ULONG pin;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
    };
    // Both bridge pins have no communication, while the render and capture streaming pins are
    // sinks.
    for (const Row& row : {Row{kWaveBridgeOut, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE},
                           Row{kWaveRender, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK},
                           Row{kWaveCapture, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK},
                           Row{kWaveBridgeIn, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE}}) {
        ULONG flow = 0;
        ULONG communication = 0;
        EXPECT_EQ(PinQuery(Client(), KSPROPERTY_PIN_DATAFLOW, row.pin, &flow, sizeof(flow)),
                  DWORD(ERROR_SUCCESS));
        EXPECT_EQ(
            PinQuery(Client(), KSPROPERTY_PIN_COMMUNICATION, row.pin, &communication, sizeof(communication)),
            DWORD(ERROR_SUCCESS));
        EXPECT_EQ(flow, ULONG(row.flow)) << row.pin;
        EXPECT_EQ(communication, ULONG(row.communication)) << row.pin;
    }
    // The preset of 99 shows that FindStreamingPin writes the pin it finds.
    ULONG pin = 99;
    EXPECT_EQ(Client().FindStreamingPin(false, &pin), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(pin, kWaveRender);
    EXPECT_EQ(Client().FindStreamingPin(true, &pin), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(pin, kWaveCapture);
    // With four pins numbered 0 to 3, pin 4 is out of range.
    EXPECT_EQ(PinQuery(Client(), KSPROPERTY_PIN_DATAFLOW, 4, &pin, sizeof(pin)),
              DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(WavePortFixture, DataRangesComeInAMultipleItemAndSizeQueriesAnswerTheSize)
{
    ULONG needed = 0;
    // A size query with no buffer answers ERROR_MORE_DATA together with the size needed: a
    // KSMULTIPLE_ITEM header plus one audio range.
    EXPECT_EQ(PinQuery(Client(), KSPROPERTY_PIN_DATARANGES, kWaveRender, nullptr, 0, &needed),
              DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(needed, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
    std::vector<uint8_t> ranges(needed);
    // A buffer one byte short of the needed size is refused as too small. The exact size succeeds.
    EXPECT_EQ(PinQuery(Client(), KSPROPERTY_PIN_DATARANGES, kWaveRender, ranges.data(), needed - 1),
              DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(PinQuery(Client(), KSPROPERTY_PIN_DATARANGES, kWaveRender, ranges.data(), needed),
              DWORD(ERROR_SUCCESS));
    auto list = reinterpret_cast<const KSMULTIPLE_ITEM*>(ranges.data());
    EXPECT_EQ(list->Count, 1u);
    auto range = reinterpret_cast<const KSDATARANGE_AUDIO*>(ranges.data() + sizeof(KSMULTIPLE_ITEM));
    EXPECT_EQ(range->MaximumSampleFrequency, 48000u);
    EXPECT_EQ(range->MaximumChannels, 2u);
}

TEST_F(WavePortFixture, IntersectionAsksTheMiniportFirstAndFallsBackToThePortsOwn)
{
    struct Row
    {
        NTSTATUS miniport;
        ULONG clientRate;
        ULONG clientBits;
        DWORD error;
        size_t size;
        WORD bits;  // container
        WORD valid; // extensible only
    };
    // 104 is sizeof(KSDATAFORMAT) 64 plus a 40-byte WAVEFORMATEXTENSIBLE, and 82 is 64 plus an
    // 18-byte WAVEFORMATEX. A client asking 32 bits gets 24 valid bits in a 32-bit container.
    // STATUS_NO_MATCH from the miniport ends the search with no fallback, and at 44100 Hz the
    // port's own intersection finds nothing either.
    const Row rows[] = {
        // The miniport answers: extensible, 32-bit container, valid bits from the client's range.
        {STATUS_SUCCESS, 48000, 16, ERROR_SUCCESS, 104, 32, 16},
        {STATUS_SUCCESS, 48000, 32, ERROR_SUCCESS, 104, 32, 24},
        // The miniport has none: the port's own, a plain WAVEFORMATEX.
        {STATUS_NOT_IMPLEMENTED, 48000, 24, ERROR_SUCCESS, 82, 24, 0},
        {STATUS_NOT_IMPLEMENTED, 44100, 32, ERROR_NO_MATCH, 0, 0, 0},
        {STATUS_NO_MATCH, 48000, 32, ERROR_NO_MATCH, 0, 0, 0},
    };
    for (const Row& row : rows) {
        WaveRecord().intersectionStatus = row.miniport;
        std::vector<uint8_t> format;
        EXPECT_EQ(
            Client().Intersect(kWaveRender, Sim::AudioClientRange(row.clientRate, row.clientBits), &format),
            row.error)
            << row.miniport << " " << row.clientBits;
        // This is an ASSERT, so a size mismatch stops the test before the casts below could read
        // past the buffer.
        ASSERT_EQ(format.size(), row.size);
        if (row.size == 0) {
            continue;
        }
        EXPECT_EQ(Wave(format).nChannels, 2);
        EXPECT_EQ(Wave(format).nSamplesPerSec, 48000u);
        EXPECT_EQ(Wave(format).wBitsPerSample, row.bits);
        if (row.size == 104) {
            auto extensible = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data());
            EXPECT_EQ(extensible->WaveFormatExt.Samples.wValidBitsPerSample, row.valid);
        }
    }
}

TEST_F(WavePortFixture, ProposalsGoToTheMiniportsHandlerForTheVerbsItsItemNames)
{
    // The miniport accepts the render proposal and refuses 96000 Hz on capture. Each proposal
    // reaches its handler once.
    EXPECT_EQ(Client().Propose(kWaveRender, WaveFormat(48000, 32)), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Client().Propose(kWaveCapture, WaveFormat(96000, 32)), DWORD(ERROR_NO_MATCH));
    EXPECT_EQ(TakeWaveCalls(), (Calls{"proposal(2)", "proposal(2)"}));

    // No value: the handler answers the size it needs.
    KSP_PIN instance = PinInstance(kWaveRender);
    auto pinPart = reinterpret_cast<PUCHAR>(&instance) + sizeof(KSPROPERTY);
    ULONG returned = 0;
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                KSPROPERTY_TYPE_SET, pinPart, sizeof(KSP_PIN) - sizeof(KSPROPERTY), nullptr,
                                0, &returned),
              DWORD(ERROR_MORE_DATA));
    // 82 is sizeof(KSDATAFORMAT) 64 plus an 18-byte WAVEFORMATEX.
    EXPECT_EQ(returned, 82u);
    // Basic support is the handler's too.
    ULONG access = 0;
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                KSPROPERTY_TYPE_BASICSUPPORT, pinPart, sizeof(KSP_PIN) - sizeof(KSPROPERTY),
                                &access, sizeof(access), &returned),
              DWORD(ERROR_SUCCESS));
    // The item supports set and basic support only, which is why the get below is refused.
    EXPECT_EQ(access, ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET));
    // This drops the calls made by the two requests above, so the check that follows sees only
    // what the get caused.
    TakeWaveCalls();
    // A get is no verb of the item: the port refuses it without calling the handler.
    std::vector<uint8_t> format = WaveFormat(48000, 32);
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                                KSPROPERTY_TYPE_GET, pinPart, sizeof(KSP_PIN) - sizeof(KSPROPERTY),
                                format.data(), ULONG(format.size()), nullptr),
              DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_TRUE(TakeWaveCalls().empty());
}

TEST_F(WavePortFixture, PinCreatesAreCheckedBeforeTheMiniportSeesThem)
{
    std::vector<uint8_t> midi(sizeof(KSDATAFORMAT));
    auto header = reinterpret_cast<PKSDATAFORMAT>(midi.data());
    header->FormatSize = sizeof(KSDATAFORMAT);
    header->MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    header->SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    header->Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    std::vector<uint8_t> shortWave = WaveFormat(48000, 32, 2, false);
    // 80 bytes is fewer than the 82 needed for the KSDATAFORMAT header plus WAVEFORMATEX.
    shortWave.resize(80);
    reinterpret_cast<PKSDATAFORMAT>(shortWave.data())->FormatSize = 80;
    struct Row
    {
        const char* what;
        ULONG pin;
        std::vector<uint8_t> format;
        DWORD error;
    };
    const Row rows[] = {
        {"no such pin", 4, WaveFormat(48000, 32), ERROR_INVALID_PARAMETER},
        {"a bridge pin", kWaveBridgeOut, WaveFormat(48000, 32), ERROR_INVALID_FUNCTION},
        {"another major format", kWaveRender, midi, ERROR_NO_MATCH},
        {"a wave format without its WAVEFORMATEX", kWaveRender, shortWave, ERROR_NO_MATCH},
    };
    for (const Row& row : rows) {
        HANDLE pin = nullptr;
        EXPECT_EQ(Client().OpenPin(row.pin, row.format, &pin), row.error) << row.what;
    }
    // None of the four refusals reached the miniport.
    EXPECT_TRUE(TakeWaveCalls().empty());
    // The values inside the wave format are the miniport's to judge: the port passes them on.
    HANDLE pin = Pin(kWaveRender, WaveFormat(48000, 16, 1, false));
    Client().ClosePin(pin);
    EXPECT_EQ(TakeWaveCalls().front(), "render:new(1)");
}

TEST_F(WavePortFixture, InstanceCountsHoldOnePinAndARefusedStreamGivesItsInstanceBack)
{
    HANDLE render = Pin(kWaveRender);
    KSPIN_CINSTANCES instances = {};
    EXPECT_EQ(PinQuery(Client(), KSPROPERTY_PIN_CINSTANCES, kWaveRender, &instances, sizeof(instances)),
              DWORD(ERROR_SUCCESS));
    // One instance is possible and one is in use, so the second open is busy.
    EXPECT_EQ(instances.PossibleCount, 1u);
    EXPECT_EQ(instances.CurrentCount, 1u);
    HANDLE second = nullptr;
    EXPECT_EQ(Client().OpenPin(kWaveRender, WaveFormat(48000, 32), &second), DWORD(ERROR_BUSY));
    // Another filter file counts its own instances, but the global count holds too.
    auto path = Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO).at(0);
    {
        // A second filter file sees 0 instances of its own, but the open is still refused because
        // the global count holds at 1.
        Sim::AudioEngineClient another(process, path);
        EXPECT_EQ(PinQuery(another, KSPROPERTY_PIN_CINSTANCES, kWaveRender, &instances, sizeof(instances)),
                  DWORD(ERROR_SUCCESS));
        EXPECT_EQ(instances.CurrentCount, 0u);
        EXPECT_EQ(another.OpenPin(kWaveRender, WaveFormat(48000, 32), &second), DWORD(ERROR_BUSY));
    }
    Client().ClosePin(render);

    struct Row
    {
        const char* what;
        NTSTATUS newStream;
        bool noBuffer;
        DWORD error;
    };
    for (const Row& row :
         {Row{"the miniport refuses", STATUS_INVALID_PARAMETER, false, ERROR_INVALID_PARAMETER},
          Row{"a channel without a buffer", STATUS_SUCCESS, true, ERROR_GEN_FAILURE}}) {
        // A failing NewStream is passed back as ERROR_INVALID_PARAMETER, and a channel lent
        // without a buffer becomes ERROR_GEN_FAILURE.
        WaveRecord().newStreamStatus = row.newStream;
        WaveRecord().lendNoBuffer = row.noBuffer;
        EXPECT_EQ(Client().OpenPin(kWaveRender, WaveFormat(48000, 32), &second), row.error) << row.what;
        // In both rows the stream is released again, so the instance is not used up.
        EXPECT_EQ(WaveRecord().liveStreams, 0) << row.what;
    }
    WaveRecord().newStreamStatus = STATUS_SUCCESS;
    WaveRecord().lendNoBuffer = false;
    // The instance was returned, so a plain open succeeds again.
    Client().ClosePin(Pin(kWaveRender));
}

TEST_F(WavePortFixture, TheStateWalksOneStepAtATimeAndStopsWhereTheStreamRefuses)
{
    HANDLE pin = Pin(kWaveRender);
    EXPECT_EQ(TakeWaveCalls(), (Calls{"render:new(1)", "render:notification(10)"}));
    EXPECT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Client().SetState(pin, KSSTATE_STOP), DWORD(ERROR_SUCCESS));
    // With STOP 0, ACQUIRE 1, PAUSE 2 and RUN 3, a jump from STOP to RUN is handed to the stream
    // one state at a time, and back again the same way.
    EXPECT_EQ(TakeWaveCalls(), (Calls{"render:state(1)", "render:state(2)", "render:state(3)",
                                      "render:state(2)", "render:state(1)", "render:state(0)"}));
    // 4 lies past KSSTATE_RUN.
    EXPECT_EQ(Client().SetState(pin, 4), DWORD(ERROR_INVALID_PARAMETER));

    WaveRecord().setStateStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_NE(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(Client().GetState(pin, &state), DWORD(ERROR_SUCCESS));
    // The walk stops at the last state the stream accepted, here PAUSE.
    EXPECT_EQ(state, KSSTATE_PAUSE);
    WaveRecord().setStateStatus = STATUS_SUCCESS;
    TakeWaveCalls();
    // The close stops the stream before it releases it.
    Client().ClosePin(pin);
    // The close walks down from PAUSE before releasing the stream.
    EXPECT_EQ(TakeWaveCalls(), (Calls{"render:state(1)", "render:state(0)", "render:release"}));
}

TEST_F(WavePortFixture, AFormatChangeReachesTheStreamWhichRefusesItWhileRunning)
{
    HANDLE pin = Pin(kWaveRender);
    TakeWaveCalls();
    std::vector<uint8_t> format = WaveFormat(48000, 16);
    EXPECT_EQ(Client().Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                KSPROPERTY_TYPE_SET, nullptr, 0, format.data(), ULONG(format.size()),
                                nullptr),
              DWORD(ERROR_SUCCESS));
    std::vector<uint8_t> current(format.size());
    EXPECT_EQ(Client().Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                KSPROPERTY_TYPE_GET, nullptr, 0, current.data(), ULONG(current.size()),
                                nullptr),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(current, format);
    // 48000 / 100 × 4 = 1920 bytes: 10 ms of stereo 16-bit samples.
    EXPECT_EQ(Info(pin).framing, 48000u / 100 * 4);
    EXPECT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    format = WaveFormat(48000, 32);
    // While running, the stream refuses the change and the port reports ERROR_INVALID_FUNCTION.
    EXPECT_EQ(Client().Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                KSPROPERTY_TYPE_SET, nullptr, 0, format.data(), ULONG(format.size()),
                                nullptr),
              DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(Client().Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                KSPROPERTY_TYPE_GET, nullptr, 0, current.data(), ULONG(current.size()),
                                nullptr),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Wave(current).wBitsPerSample, 16); // the old format stays
    Client().ClosePin(pin);
}

TEST_F(WavePortFixture, NotificationsAreServedLaterAndThePositionFollowsTheDevice)
{
    HANDLE pin = Pin(kWaveRender);
    auto info = Info(pin);
    // 38400 = 48000 × 8 bytes × 0.1 s, and the framing of 3840 is 10 ms of data.
    EXPECT_EQ(info.size, 38400u); // 100 ms of 2 x 32 bits at 48000 Hz
    EXPECT_EQ(info.framing, 3840u);
    EXPECT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    // The double notifies under its own spin lock, which GetPosition takes: a service inside
    // Notify would take it again.
    Wait(250);
    info = Info(pin);
    // In 250 ms at one notification per 10 ms, about 25 notifications are due. The low bound of 23
    // allows for startup and lag.
    EXPECT_GE(info.notifications, 23u);
    EXPECT_LE(info.notifications, 25u);
    // The device moves 384 bytes per millisecond. streamTime is in 100 ns units, so 2500000 is 250
    // ms.
    EXPECT_NEAR(double(info.bytesMoved), 250.0 * 384, 2 * 384);
    EXPECT_NEAR(double(info.streamTime), 2500000.0, 20000);
    KSAUDIO_POSITION position = {};
    EXPECT_EQ(Client().GetPosition(pin, &position), DWORD(ERROR_SUCCESS));
    EXPECT_LT(position.PlayOffset, 38400u);
    // The buffer is cyclic: the play offset is the total moved, modulo its 38400 bytes.
    EXPECT_EQ(position.PlayOffset, Info(pin).bytesMoved % 38400);
    // A pause keeps what was moved; a stop starts again from 0.
    EXPECT_EQ(Client().SetState(pin, KSSTATE_PAUSE), DWORD(ERROR_SUCCESS));
    uint64_t moved = Info(pin).bytesMoved;
    Wait(50);
    EXPECT_EQ(Info(pin).bytesMoved, moved);
    EXPECT_EQ(Client().SetState(pin, KSSTATE_STOP), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Client().SetState(pin, KSSTATE_ACQUIRE), DWORD(ERROR_SUCCESS));
    // Moving from STOP to ACQUIRE starts the count again at 0.
    EXPECT_EQ(Info(pin).bytesMoved, 0u);
    Client().ClosePin(pin);
}

TEST_F(WavePortFixture, AFilterUnregisteredFromItsOwnStreamsReleaseLeavesNothingBehind)
{
    HANDLE pin = Pin(kWaveCapture);
    EXPECT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    Wait(30);
    // With this set, the miniport double unregisters the filter while its stream is being released
    // by the close below.
    WaveRecord().unregisterOnRelease = true;
    Client().ClosePin(pin);
    EXPECT_TRUE(Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(WaveRecord().liveStreams, 0);
    // The client's filter file still holds the port; its requests find no miniport.
    ULONG count = 0;
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, nullptr,
                                0, &count, sizeof(count), nullptr),
              DWORD(ERROR_DEVICE_NOT_CONNECTED));
    HANDLE again = nullptr;
    EXPECT_EQ(Client().OpenPin(kWaveCapture, WaveFormat(48000, 32), &again),
              DWORD(ERROR_DEVICE_NOT_CONNECTED));
    // Closing the filter file and then dropping the fixture's port reference frees the port, so no
    // miniport remains and no pool is left under the port's tag.
    client.reset();
    port->Release();
    port = nullptr;
    EXPECT_EQ(WaveRecord().liveMiniports, 0);
    EXPECT_EQ(Platform::PoolOutstandingForTag(0x74506350).allocations, 0u); // "PcPt": no port left
}

TEST_F(WavePortFixture, AUnitGoneWhileStreamingEndsItsStreamsAndLeavesNoPool)
{
    HANDLE render = Pin(kWaveRender);
    HANDLE capture = Pin(kWaveCapture);
    ASSERT_EQ(
        Client().StartRender(render, [](uint8_t* data, size_t bytes) { std::memset(data, 0x5A, bytes); }),
        DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Client().StartCapture(capture), DWORD(ERROR_SUCCESS));
    Wait(50);
    // The surprise removal comes while both pins are still streaming. It takes the filter's
    // interfaces away but leaves open pins working.
    EXPECT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_TRUE(Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO).empty());
    // The open pins still answer until the engine closes them.
    KSAUDIO_POSITION position;
    EXPECT_EQ(Client().GetPosition(capture, &position), DWORD(ERROR_SUCCESS));
    Client().ClosePin(render);
    Client().ClosePin(capture);
    // The pins, the filter file and the fixture's port reference are all dropped before the final
    // remove, so every count and tag checked below can reach 0.
    client.reset();
    port->Release();
    port = nullptr;
    EXPECT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(WaveRecord().liveMiniports, 0);
    EXPECT_EQ(WaveRecord().liveStreams, 0);
    // Ports, pins, files, tables, DMA channels and buffers, formats, properties.
    for (ULONG tag : {0x74506350u, 0x6e506350u, 0x6c466350u, 0x62546350u, 0x61446350u, 0x42446350u,
                      0x66576350u, 0x72506350u}) {
        EXPECT_EQ(Platform::PoolOutstandingForTag(tag).allocations, 0u) << Platform::PoolTagName(tag);
    }
}

TEST_F(WavePortFixture, AFilterClosedBeforeItsPinKeepsItsCountsUntilThePinCloses)
{
    HANDLE pin = Pin(kWaveRender);
    // Resetting the client closes only the filter file, so the pin still holds its instance and
    // its stream.
    client.reset(); // closes the filter's handle; the pin's stays open
    {
        // The pin handle belongs to the simulated process, so the close must run inside its scope.
        Sim::ProcessScope scope(process);
        EXPECT_TRUE(CloseHandle(pin));
    }
    EXPECT_EQ(WaveRecord().liveStreams, 0);
    // The pin's close released the instance, so a new pin can open.
    HANDLE again = Pin(kWaveRender); // the global count came back
    Client().ClosePin(again);
}

TEST_F(WavePortFixture, MalformedPropertyRequestsAreRefused)
{
    // An intersection whose list claims more than the request holds, and one with no list.
    std::vector<uint8_t> instance(sizeof(KSP_PIN) - sizeof(KSPROPERTY) + sizeof(KSMULTIPLE_ITEM));
    // The list claims 4096 bytes, while the whole instance holds only 16.
    ULONG pinPart[2] = {kWaveRender, 0};
    KSMULTIPLE_ITEM list = {4096, 1};
    std::memcpy(instance.data(), pinPart, sizeof(pinPart));
    std::memcpy(instance.data() + sizeof(pinPart), &list, sizeof(list));
    std::vector<uint8_t> value(256);
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                KSPROPERTY_TYPE_GET, instance.data(), ULONG(instance.size()), value.data(),
                                ULONG(value.size()), nullptr),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                KSPROPERTY_TYPE_GET, pinPart, sizeof(pinPart), value.data(),
                                ULONG(value.size()), nullptr),
              DWORD(ERROR_INVALID_PARAMETER));
    // A pin property without its pin, a set of a read-only property, and an unknown set.
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET,
                                nullptr, 0, value.data(), 4, nullptr),
              DWORD(ERROR_INVALID_PARAMETER));
    // The pin-type count is read-only.
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_SET, nullptr,
                                0, value.data(), 4, nullptr),
              DWORD(ERROR_INVALID_FUNCTION));
    // The position is a pin property, so on the filter no handler is found.
    EXPECT_EQ(Client().Property(nullptr, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET,
                                nullptr, 0, value.data(), 16, nullptr),
              DWORD(ERROR_NOT_FOUND));
    // The position of a pin needs room for a KSAUDIO_POSITION.
    HANDLE pin = Pin(kWaveCapture);
    ULONG returned = 0;
    // Eight bytes is less than the 16 of a KSAUDIO_POSITION.
    EXPECT_EQ(Client().Property(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET,
                                nullptr, 0, value.data(), 8, &returned),
              DWORD(ERROR_INSUFFICIENT_BUFFER));
    // A set of the position is refused as an invalid function.
    EXPECT_EQ(Client().Property(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_SET,
                                nullptr, 0, value.data(), 16, nullptr),
              DWORD(ERROR_INVALID_FUNCTION));
    Client().ClosePin(pin);
}

TEST_F(WavePortFixture, PhysicalConnectionsNeedRegisteredEndsAndGoWithThem)
{
    ASSERT_EQ(Register(L"Topology", &other), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(fdo, port, kWaveBridgeOut, other, kWaveBridgeIn), STATUS_SUCCESS);
    std::vector<uint8_t> value(256);
    ULONG returned = 0;
    EXPECT_EQ(PinQuery(Client(), KSPROPERTY_PIN_PHYSICALCONNECTION, kWaveBridgeOut, value.data(),
                       ULONG(value.size()), &returned),
              DWORD(ERROR_SUCCESS));
    // The answer is laid out as a KSPIN_PHYSICALCONNECTION: a size, then the other end's pin, then
    // from byte 8 the other end's name.
    EXPECT_EQ(reinterpret_cast<const ULONG*>(value.data())[1], kWaveBridgeIn);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.data() + 8)), u"Topology");
    // The render pin has no connection recorded.
    EXPECT_EQ(
        PinQuery(Client(), KSPROPERTY_PIN_PHYSICALCONNECTION, kWaveRender, value.data(), ULONG(value.size())),
        DWORD(ERROR_NOT_FOUND));

    PPORT unregistered = nullptr;
    ASSERT_EQ(PcNewPort(&unregistered, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    // A port that was never registered cannot be an end of a connection.
    EXPECT_EQ(PcRegisterPhysicalConnection(fdo, port, kWaveBridgeOut, unregistered, 0),
              STATUS_INVALID_PARAMETER);
    unregistered->Release();

    PVOID unregister = nullptr;
    ASSERT_EQ(other->QueryInterface(IID_IUnregisterSubdevice, &unregister), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(fdo, other), STATUS_SUCCESS);
    static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
    // Unregistering the other end also removes the connection that pointed at it.
    EXPECT_EQ(PinQuery(Client(), KSPROPERTY_PIN_PHYSICALCONNECTION, kWaveBridgeOut, value.data(),
                       ULONG(value.size())),
              DWORD(ERROR_NOT_FOUND));
}

} // namespace
} // namespace PortClsTest
