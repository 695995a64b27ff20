// Isochronous transfers that the host controller completes on another processor before the
// engine's IoCallDriver returns: each is handled as the completion it is (a good one resubmitted
// or counted, a failed one halting the engine and telling the ASIO session), never taken for a
// failure of the send. The concurrency suite runs it in the parallel schedule, under
// ThreadSanitizer too.
#include "Sim/Usb/HostController.h"
#include "Tests/Sys/EngineFixture.h"

namespace SysTest {
namespace {

using Sim::Usb::FaultKind;

struct EarlyCase
{
    const char* name;
    UCHAR endpoint;
    FaultKind kind;
    ULONG transfers;
    ULONG value;
    // The engine halts (a failed transfer) rather than streaming on.
    bool halts;
    // The fault is set once the stream runs: every transfer it meets is sent from a completion
    // (a DPC), not by the start on the engine's worker.
    bool fromCompletions;
};

const EarlyCase kEarlyCases[] = {
    {"good capture transfers", Sim::kTaloCaptureEndpoint, FaultKind::None, 4, 0, false, false},
    {"good playback transfers", Sim::kTaloPlaybackEndpoint, FaultKind::None, 4, 0, false, false},
    {"a failed capture transfer", Sim::kTaloCaptureEndpoint, FaultKind::TransferError, 1, 0, true, false},
    {"a failed playback transfer", Sim::kTaloPlaybackEndpoint, FaultKind::TransferError, 1, 0, true, false},
    {"good capture transfers resubmitted by completions", Sim::kTaloCaptureEndpoint, FaultKind::None, 8, 0,
     false, true},
    {"good playback transfers sent by completions", Sim::kTaloPlaybackEndpoint, FaultKind::None, 8, 0, false,
     true},
    {"a failed capture transfer resubmitted by a completion", Sim::kTaloCaptureEndpoint,
     FaultKind::TransferError, 1, 0, true, true},
    {"a failed playback transfer sent by a completion", Sim::kTaloPlaybackEndpoint, FaultKind::TransferError,
     1, 0, true, true},
};

class EarlyCompletion : public EngineFixture
{
protected:
    void Check(const EarlyCase& c)
    {
        SCOPED_TRACE(c.name);
        AsioDouble asio;
        Link(nullptr, &asio);
        TestClient client;
        Sim::Usb::EarlyCompletionCounts before = Sim::Usb::HostController::EarlyCompletions(Port());
        Sim::Usb::Fault fault{c.kind, c.transfers, c.value, true};
        if (!c.fromCompletions) {
            // The start's own sends, from the engine's worker, meet the fault first.
            Controller().InjectFault(Port(), c.endpoint, fault);
        }
        ASSERT_EQ(1u, Attach(client, 48000));
        StreamEngine* engine = Engine();
        if (c.fromCompletions) {
            RunMs(20);
            ASSERT_EQ(0, Read(&engine->halted));
            Controller().InjectFault(Port(), c.endpoint, fault);
        }
        LONG capture = Read(&engine->captureCompletions);
        LONG playback = Read(&engine->playbackCompletions);
        bool halted = false;
        for (int i = 0; i < 60 && !halted; ++i) {
            RunMs(1);
            halted = Read(&engine->halted) != 0;
        }
        EXPECT_EQ(c.halts, halted);
        EXPECT_EQ(c.halts ? 1 : 0, Read(&asio.errors));
        if (c.halts) {
            // The halt's restart brings the stream back.
            for (int i = 0; i < 300 && Read(&engine->halted) != 0; ++i) {
                RunMs(1);
            }
            EXPECT_EQ(0, Read(&engine->halted));
            capture = Read(&engine->captureCompletions);
            playback = Read(&engine->playbackCompletions);
        }
        // Both pipes go on completing, every transfer of the chain still in flight.
        RunMs(150);
        EXPECT_GT(Read(&engine->captureCompletions), capture + 5);
        EXPECT_GT(Read(&engine->playbackCompletions), playback + 5);
        EXPECT_GE(TransferSetInFlight(&engine->captureSet), (LONG)engine->periodCount);
        // Each early completion ran while its sender was inside IoCallDriver, unless its processor
        // waited for a spin lock the sender held (the start's sends, from the worker, hold some);
        // every one sent from a completion ran inside the send.
        Sim::Usb::EarlyCompletionCounts now = Sim::Usb::HostController::EarlyCompletions(Port());
        ULONG fromThreads = now.fromThreads - before.fromThreads;
        ULONG fromDpcs = now.fromDpcs - before.fromDpcs;
        ULONG fromDpcsInside = now.fromDpcsInside - before.fromDpcsInside;
        ULONG inside = now.fromThreadsInside - before.fromThreadsInside + fromDpcsInside;
        EXPECT_EQ(c.transfers, fromThreads + fromDpcs);
        EXPECT_EQ(c.transfers, inside + now.heldBySender - before.heldBySender);
        if (c.fromCompletions) {
            EXPECT_EQ(c.transfers, fromDpcs);
            EXPECT_EQ(c.transfers, fromDpcsInside);
        }
        Detach(client);
        EXPECT_EQ(0, TransferSetInFlight(&engine->captureSet));
        EXPECT_EQ(0, TransferSetInFlight(&engine->playbackSet));
        Link(nullptr, nullptr);
    }
};

class EarlyCompletionTest : public EarlyCompletion, public ::testing::WithParamInterface<EarlyCase>
{
};

TEST_P(EarlyCompletionTest, ATransferCompletedBeforeItsSendReturnsIsAnOrdinaryCompletion)
{
    Check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyCompletionTest, ::testing::ValuesIn(kEarlyCases),
                         [](const ::testing::TestParamInfo<EarlyCase>& info) {
                             return std::to_string(info.index);
                         });

class EarlyCompletionConcurrencyTest : public EarlyCompletion
{
};

TEST_F(EarlyCompletionConcurrencyTest, GoodAndFailedTransfersCompletedInsideTheirSend)
{
    for (const EarlyCase& c : kEarlyCases) {
        Check(c);
    }
}

} // namespace
} // namespace SysTest
