// The MIDI port with notifications from DPCs on other processors while the client reads, writes
// and closes its pins (parallel schedule; ThreadSanitizer runs it too).
#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Clients/MidiClient.h"
#include "Tests/PortCls/MidiMiniportDouble.h"
#include "Tests/PortCls/PortClsTestDriver.h"

#include <atomic>
#include <memory>

namespace PortClsTest {
namespace {

// A periodic timer whose DPC gives the capture stream one byte and notifies its group, as a
// USB completion would, under a spin lock of its own.
struct Notifier
{
    // This periodic timer drives the DPC, which runs on whichever processor the timer fires on.
    KTIMER timer;
    KDPC dpc;
    // The DPC holds this lock while it calls Notify, just as a miniport's completion path would.
    KSPIN_LOCK lock;
    // This counts the bytes handed to the capture stream, so the test can check that the client
    // recorded no more than were sent.
    std::atomic<int> sent{0};

    static void Tick(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto self = static_cast<Notifier*>(context);
        KeAcquireSpinLockAtDpcLevel(&self->lock);
        {
            std::lock_guard<std::mutex> guard(MidiRecord().lock);
            // The byte cycles through 0x90 to 0x9F. For example, a sent value of 17 gives 0x91.
            MidiRecord().input.push_back(UCHAR(0x90 + self->sent % 16));
        }
        self->sent++;
        // Notify is called while the spin lock is still held at DPC level.
        MidiRecord().port->Notify(MidiRecord().group);
        KeReleaseSpinLockFromDpcLevel(&self->lock);
    }
};

class PortMidiConcurrencyTest : public PortClsFixture
{
protected:
    PortMidiConcurrencyTest() : process(machine.CreateProcess("midisrv", false))
    {
        ResetMidiRecord();
        EXPECT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        // The resolution is 10000 hundred-nanosecond units, or 1 ms, so the 1 ms periodic timer
        // fires close to its period.
        ExSetTimerResolution(10000, TRUE);
        RegisterPort();
    }
    ~PortMidiConcurrencyTest() override
    {
        // The client is reset before the resolution is given back, so its pins and handles close
        // first.
        client.reset();
        ExSetTimerResolution(0, FALSE);
    }

    void RegisterPort()
    {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortMidi), STATUS_SUCCESS);
        PUNKNOWN miniport = NewMidiMiniportDouble();
        EXPECT_EQ(port->Init(fdo, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
        miniport->Release();
        EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"Midi1-1"), port), STATUS_SUCCESS);
        port->Release();
        auto paths = Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO);
        client = std::make_unique<Sim::MidiClient>(process, paths.at(0));
    }

    Sim::Process& process;
    std::unique_ptr<Sim::MidiClient> client;
};

TEST_F(PortMidiConcurrencyTest, NotificationsFromOtherProcessorsWhilePinsRunAndClose)
{
    Notifier notifier;
    KeInitializeTimer(&notifier.timer);
    KeInitializeSpinLock(&notifier.lock);
    KeInitializeDpc(&notifier.dpc, Notifier::Tick, &notifier);
    for (int round = 0; round < 3; ++round) {
        HANDLE capture = nullptr;
        HANDLE render = nullptr;
        ASSERT_EQ(client->OpenPin(kDoubleCapturePin, &capture), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(client->OpenPin(kDoubleRenderPin, &render), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(client->StartRecording(capture), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(client->SetState(render, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
        LARGE_INTEGER due;
        // A negative value makes the first expiry relative: 1 ms from now, and then every 1 ms.
        due.QuadPart = -10000;
        KeSetTimerEx(&notifier.timer, due, 1, &notifier.dpc);
        std::vector<Sim::MidiEvent> events;
        for (int i = 0; i < 40; ++i) {
            events.push_back({1, {0xB0, UCHAR(i), 0x40}});
        }
        // Forty events sent twice make 80 writes per round. Three rounds give the 240 writes
        // checked at the end.
        ASSERT_EQ(client->StartPlaying(render, {events, events}), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(client->WaitPlayed(), DWORD(ERROR_SUCCESS));
        // The pins close while the notifications go on.
        client->ClosePin(capture);
        client->ClosePin(render);
        KeCancelTimer(&notifier.timer);
        // The timer is cancelled and queued DPCs are flushed so that no Tick runs on the
        // stack-held notifier after this round or after the test.
        KeFlushQueuedDpcs();
    }
    EXPECT_GT(client->RecordedCount(), 100u);
    // The client can only have recorded bytes that a Tick actually sent.
    EXPECT_LE(client->RecordedCount(), size_t(notifier.sent.load()));
    EXPECT_EQ(MidiRecord().writes.size(), 3u * 80u);
    EXPECT_EQ(MidiRecord().liveStreams, 0);
}

} // namespace
} // namespace PortClsTest
