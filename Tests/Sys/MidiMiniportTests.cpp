// The MIDI miniport and its streams called as port class calls them, on a unit started through
// Plug and Play: the descriptors by the ports present, Init and its failures, the stream limits
// of both directions, and the stream operations of each direction.
#include "Sys/sysw10/AdapterCommon.h"
#include "Sys/sysw10/MidiMiniport.h"
#include "Sys/sysw10/MidiStreams.h"
#include "Tests/Sys/PnpDriverFixture.h"

#include <atomic>
#include <new>

namespace SysTest {
namespace {

// A port that counts what the miniport asks of it.
class FakePort final : public IPortMidi, public CUnknown
{
public:
    // Passing an outer unknown makes the port aggregated; SetUp passes nullptr, so it answers its
    // own queries and its count is the one TearDown checks.
    explicit FakePort(PUNKNOWN outer) : CUnknown(outer) {}
    DECLARE_STD_UNKNOWN()
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override
    {
        return STATUS_SUCCESS;
    }
    // Counts the miniport's requests to wake the port's service group.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) override { notifies++; }
    // Keeps the group the miniport registers, so Make can check that Init returned this same
    // group.
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP group) override { registered = group; }

    std::atomic<int> notifies{0};
    PSERVICEGROUP registered = nullptr;
};

// Only IUnknown and IPortMidi are answered, both with the same pointer and one added reference.
// Any other iid clears the out pointer and fails, so a miniport that queries this port for the
// adapter's private interface gets nothing.
STDMETHODIMP_(NTSTATUS) FakePort::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IPortMidi)) {
        *object = PVOID(PPORTMIDI(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class MidiMiniportTest : public PnpDriverFixture
{
protected:
    void SetUp() override
    {
        PnpDriverFixture::SetUp();
        unit = &StartUnit();
        adapter = Adapter(*unit);
        ASSERT_NE(adapter, nullptr);
        // The fixture holds one non-delegating reference of its own. TearDown can then expect the
        // count to fall to zero, which shows the miniport and its streams released every reference
        // they took on the port.
        port = new (ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FakePort), 'tPkF')) FakePort(nullptr);
        port->NonDelegatingAddRef();
    }
    void TearDown() override
    {
        // Tests that release the miniport themselves reset it to null, so it is not released twice
        // here.
        if (miniport != nullptr) {
            miniport->Release();
        }
        // NonDelegatingRelease returns the count left after the fixture's reference goes, so any
        // other value means a reference is still held.
        EXPECT_EQ(port->NonDelegatingRelease(), 0u) << "the miniport kept the port";
        PnpDriverFixture::TearDown();
    }

    // A miniport attached with the ports given (both of the unit's by default) and, when asked,
    // initialised with the fake port and the unit's adapter.
    PMINIPORTMIDI Make(MidiRenderPort* render, MidiCapturePort* capture, bool init = true)
    {
        // The ports are set before CreateMiniport, so the miniport built here sees which
        // directions exist.
        subdevice.renderPort = render;
        subdevice.capturePort = capture;
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(subdevice.CreateMiniport(nullptr, NonPagedPoolNx, &unknown), STATUS_SUCCESS);
        EXPECT_EQ(subdevice.Attach(unknown), STATUS_SUCCESS);
        PVOID queried = nullptr;
        EXPECT_EQ(unknown->QueryInterface(IID_IMiniportMidi, &queried), STATUS_SUCCESS);
        // After the query the miniport's only test reference is the queried pointer, which
        // TearDown or the test releases.
        unknown->Release();
        miniport = static_cast<PMINIPORTMIDI>(queried);
        if (init) {
            PSERVICEGROUP group = nullptr;
            // The adapter's common object serves as the adapter unknown. On success the miniport
            // hands back a referenced service group and registers that same group with the port.
            EXPECT_EQ(miniport->Init(PUNKNOWN(adapter->adapterCommon), nullptr, port, &group),
                      STATUS_SUCCESS);
            EXPECT_NE(group, nullptr);
            EXPECT_EQ(port->registered, group);
            group->Release();
        }
        return miniport;
    }
    MidiRenderPort* Render() { return &adapter->usbDevice.midiOut.renderPort; }
    MidiCapturePort* Capture() { return &adapter->usbDevice.midiIn.capturePort; }

    NTSTATUS NewStream(bool capture, PMINIPORTMIDISTREAM* stream)
    {
        KSDATAFORMAT format = {};
        PSERVICEGROUP group = nullptr;
        // Pin 2 is the capture streaming pin and pin 0 the render streaming pin in the four-pin
        // layout that both ports give. The format is left zeroed.
        NTSTATUS status =
            miniport->NewStream(stream, nullptr, NonPagedPoolNx, capture ? 2 : 0, capture, &format, &group);
        // A capture stream gets the miniport's group, a render stream none.
        EXPECT_EQ(group != nullptr, NT_SUCCESS(status) && capture);
        if (group != nullptr) {
            group->Release();
        }
        return status;
    }

    Sim::PnpDriverUnit* unit = nullptr;
    AdapterObject* adapter = nullptr;
    FakePort* port = nullptr;
    MidiSubdevice subdevice;
    PMINIPORTMIDI miniport = nullptr;
};

TEST_F(MidiMiniportTest, TheDescriptorFollowsThePortsPresent)
{
    struct Case
    {
        bool render;
        bool capture;
        NTSTATUS status;
        ULONG pins;
        std::vector<KSPIN_DATAFLOW> flows;
        // Each connection takes two entries: the filter pin it comes from, then the filter pin it
        // goes to.
        std::vector<ULONG> connections; // from, to pairs
    };
    const Case cases[] = {
        {true,
         true,
         STATUS_SUCCESS,
         4,
         {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_IN},
         {0, 1, 3, 2}},
        {true, false, STATUS_SUCCESS, 2, {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT}, {0, 1}},
        {false, true, STATUS_SUCCESS, 2, {KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_IN}, {1, 0}},
        {false, false, STATUS_INVALID_PARAMETER, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "render " << c.render << " capture " << c.capture);
        Make(c.render ? Render() : nullptr, c.capture ? Capture() : nullptr, false);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(miniport->GetDescription(&descriptor), c.status);
        if (NT_SUCCESS(c.status)) {
            ASSERT_EQ(descriptor->PinCount, c.pins);
            for (ULONG i = 0; i < c.pins; ++i) {
                const PCPIN_DESCRIPTOR& pin = descriptor->Pins[i];
                // Streaming pins are the sink pins. The others are bridge pins, which allow no
                // instances and carry the MIDI bus subformat.
                bool streaming = pin.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_SINK;
                EXPECT_EQ(pin.KsPinDescriptor.DataFlow, c.flows[i]) << i;
                // ULONG(-1) lets any number of instances of a streaming pin be opened.
                EXPECT_EQ(pin.MaxFilterInstanceCount, streaming ? ULONG(-1) : 0u) << i;
                EXPECT_EQ(pin.AutomationTable, nullptr);
                ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
                const KSDATARANGE* range = pin.KsPinDescriptor.DataRanges[0];
                EXPECT_TRUE(IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_MUSIC));
                EXPECT_TRUE(IsEqualGUID(range->SubFormat, streaming ? KSDATAFORMAT_SUBTYPE_MIDI
                                                                    : KSDATAFORMAT_SUBTYPE_MIDI_BUS));
                if (streaming) {
                    // The cast holds only because a streaming pin's range is expected to be a full
                    // KSDATARANGE_MUSIC.
                    auto music = reinterpret_cast<const KSDATARANGE_MUSIC*>(range);
                    EXPECT_TRUE(IsEqualGUID(music->Technology, KSMUSIC_TECHNOLOGY_PORT));
                    EXPECT_EQ(music->ChannelMask, 0xFFFFu);
                }
            }
            ASSERT_EQ(descriptor->ConnectionCount * 2, c.connections.size());
            for (ULONG i = 0; i < descriptor->ConnectionCount; ++i) {
                EXPECT_EQ(descriptor->Connections[i].FromNode, PCFILTER_NODE);
                EXPECT_EQ(descriptor->Connections[i].FromNodePin, c.connections[2 * i]);
                EXPECT_EQ(descriptor->Connections[i].ToNodePin, c.connections[2 * i + 1]);
            }
            EXPECT_EQ(descriptor->NodeCount, 0u);
            EXPECT_EQ(descriptor->CategoryCount, 0u);
        }
        // Intersection reports not implemented for every port layout, even when the description
        // fails.
        EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr),
                  STATUS_NOT_IMPLEMENTED);
        // The miniport is released and reset each round, so the next Make starts fresh and
        // TearDown does not release it again.
        miniport->Release();
        miniport = nullptr;
    }
}

TEST_F(MidiMiniportTest, InitWithoutTheAdaptersInterfaceFailsAndKeepsNothing)
{
    Make(Render(), Capture(), false);
    // A non-null start value lets the test see that a failed Init clears the out group.
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(1);
    // The fake port is no adapter: it has no private interface.
    EXPECT_EQ(miniport->Init(PUNKNOWN(PPORTMIDI(port)), nullptr, port, &group), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(group, nullptr);
    // The port was released again (TearDown checks its count).
}

TEST_F(MidiMiniportTest, TheFifthStreamOfADirectionIsRefusedUntilOneCloses)
{
    Make(Render(), Capture());
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        // Four streams a direction is the limit this test expects; the first failure leaves the
        // fifth's out pointer null.
        PMINIPORTMIDISTREAM streams[4] = {};
        for (auto& stream : streams) {
            ASSERT_EQ(NewStream(capture, &stream), STATUS_SUCCESS);
        }
        PMINIPORTMIDISTREAM fifth = nullptr;
        EXPECT_EQ(NewStream(capture, &fifth), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(fifth, nullptr);
        streams[1]->Release();
        // Releasing one stream frees its slot, so the same pointer can be opened again.
        EXPECT_EQ(NewStream(capture, &streams[1]), STATUS_SUCCESS);
        for (auto stream : streams) {
            stream->Release();
        }
    }
    // Open counts back at zero show that every stream release gave its slot back.
    EXPECT_EQ(Render()->openCount, 0u);
    EXPECT_EQ(Capture()->openCount, 0u);
}

TEST_F(MidiMiniportTest, AStreamOfADirectionWithoutItsPortIsInvalid)
{
    Make(Render(), nullptr);
    PMINIPORTMIDISTREAM stream = nullptr;
    EXPECT_EQ(NewStream(true, &stream), STATUS_INVALID_PARAMETER);
    miniport->Release();
    // The earlier miniport was released just above, so Make can replace it without leaking.
    Make(nullptr, Capture());
    EXPECT_EQ(NewStream(false, &stream), STATUS_INVALID_PARAMETER);
}

TEST_F(MidiMiniportTest, StreamOperationsOfEachDirection)
{
    Make(Render(), Capture());
    PMINIPORTMIDISTREAM render = nullptr;
    PMINIPORTMIDISTREAM capture = nullptr;
    ASSERT_EQ(NewStream(false, &render), STATUS_SUCCESS);
    ASSERT_EQ(NewStream(true, &capture), STATUS_SUCCESS);
    UCHAR buffer[16] = {0x90, 0x40, 0x7F};
    // Starting count at 99 shows that Read writes 0 itself instead of leaving the value.
    ULONG count = 99;
    // An empty ring reads 0 bytes with success.
    EXPECT_EQ(capture->Read(buffer, sizeof(buffer), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    // Each stream refuses the operation of the other direction.
    EXPECT_EQ(capture->Write(buffer, 3, &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(render->Read(buffer, sizeof(buffer), &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(render->SetFormat(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(capture->SetFormat(nullptr), STATUS_SUCCESS);
    // Run and stop move the ring; acquire and pause leave it.
    auto ring = static_cast<MidiCaptureStream*>(capture)->ring;
    struct Step
    {
        KSSTATE state;
        BOOLEAN running;
    };
    // Trace: ACQUIRE from stop leaves the ring stopped, RUN starts it, PAUSE and ACQUIRE keep it
    // running, STOP clears it, and PAUSE from stop does not start it.
    for (Step step : {Step{KSSTATE_ACQUIRE, FALSE}, Step{KSSTATE_RUN, TRUE}, Step{KSSTATE_PAUSE, TRUE},
                      Step{KSSTATE_ACQUIRE, TRUE}, Step{KSSTATE_STOP, FALSE}, Step{KSSTATE_PAUSE, FALSE}}) {
        EXPECT_EQ(capture->SetState(step.state), STATUS_SUCCESS);
        EXPECT_EQ(ring->running, step.running) << step.state;
    }
    EXPECT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The running render stream reports that all three note-on bytes were taken.
    EXPECT_EQ(render->Write(buffer, 3, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    render->Release();
    capture->Release();
}

} // namespace
} // namespace SysTest
