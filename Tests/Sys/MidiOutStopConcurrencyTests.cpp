// The MIDI OUT pipe's stop against a sender: a note sent as the pipe stops (a power-down, a
// re-selection of the MIDI alternate) is sent once after the resume, whether the stop's cancel
// finds its transfer queued, on its way to the host controller or not started. Over seeds of
// the deterministic schedule and, in the concurrency suite, in the parallel schedule and under
// ThreadSanitizer.
#include "Sys/sysw10/MidiOutPipe.h"
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/RaceFixture.h"

#include <vector>

namespace SysTest {
namespace {

class MidiOutStopRace : public RaceFixture
{
protected:
    struct Sender
    {
        MidiOutPipe* pipe = nullptr;
    };

    // One note from a system thread while this thread stops the pipe `yields` scheduling points
    // later, then resumes it: the jack plays the note once.
    void SendWhileStopping(int yields)
    {
        MidiOutPipe* pipe = &adapter_->usbDevice.midiOut;
        Sender sender{pipe};
        HANDLE thread = TestSupport::StartSystemThread(
            [](PVOID context) {
                auto* s = static_cast<Sender*>(context);
                const UCHAR note[] = {0x90, 0x40, 0x7F};
                UsbMidiEncoderState encoder = {};
                ULONG count = sizeof(note);
                MidiOutSend(s->pipe, kMidiPortCable, note, &count, &encoder);
                PsTerminateSystemThread(STATUS_SUCCESS);
            },
            &sender);
        Yield(yields);
        MidiOutSetState(pipe, kMidiOutResumePending);
        MidiOutStop(pipe);
        TestSupport::JoinSystemThread(thread);
        MidiOutSetState(pipe, kMidiOutRunning);
        MidiOutKick(pipe);
        Machine().RunFor(20 * kMs);
        std::vector<UCHAR> played;
        for (const Sim::MidiWireByte& byte : unit_->station->Midi().MidiOutJack()) {
            played.push_back(byte.byte);
        }
        EXPECT_EQ(played, (std::vector<UCHAR>{0x90, 0x40, 0x7F}));
        EXPECT_EQ(MidiOutQueuedPackets(pipe), 0u);
        UnplugUnit(*unit_);
        Machine().RunFor(20 * kMs);
    }
};

// The stop comes a little later in each round, so that the rounds sweep its cancel across the
// sender's transfer.
TEST_F(MidiOutStopRace, ANoteSentAsThePipeStopsIsSentOnceAfterTheResume)
{
    Sweep(2, 0, 24, [this](int yields) { SendWhileStopping(yields); });
}

using MidiOutStopConcurrency = MidiOutStopRace;

TEST_F(MidiOutStopConcurrency, ANoteSentAsThePipeStopsIsSentOnceAfterTheResume)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    for (int yields : {0, 5}) {
        SCOPED_TRACE(testing::Message() << "yields " << yields);
        Plug();
        SendWhileStopping(yields);
    }
}

} // namespace
} // namespace SysTest
