// The parameter memory under parallel use: host data sets (at passive and dispatch level) and
// knob turns on system threads while the metering DPC sends level reports on the processors.
#include "Tests/Device/ParamTestSupport.h"
#include "Tests/Support/SystemThreads.h"

#include <gtest/gtest.h>

namespace {

using namespace DeviceTest;

constexpr int kRounds = 150;
constexpr uint64_t kPeriod = 50 * Sim::kMillisecond;

struct Writer
{
    Sim::ParameterMemory* memory;
};

void Delay1ms()
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(Sim::kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Host data sets of mixer level 1, every other one from DISPATCH_LEVEL as a completion would.
void HostWriter(PVOID context)
{
    auto* writer = static_cast<Writer*>(context);
    for (int i = 1; i <= kRounds; ++i) {
        Bytes message = DataSet({0x00, 0x06, 0x01, 0x08}, Nibbles(static_cast<uint32_t>(i), 6));
        KIRQL old = PASSIVE_LEVEL;
        if (i % 2 == 0) {
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        }
        writer->memory->Receive(message.data(), message.size());
        if (i % 2 == 0) {
            KeLowerIrql(old);
        }
        Delay1ms();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void FrontPanel(PVOID context)
{
    auto* writer = static_cast<Writer*>(context);
    for (int i = 1; i <= kRounds; ++i) {
        writer->memory->TurnKnob(Sim::ParamField::Gate1, static_cast<uint32_t>(i % 100));
        Delay1ms();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The suite's name puts it in the parallel schedule: DPCs run on the processors' own threads.
class ParamMemoryConcurrency : public ParamMemoryTest
{
};

TEST_F(ParamMemoryConcurrency, HostWritesKnobsAndLevelReports)
{
    ExSetTimerResolution(10000, TRUE);
    memory->SetLevels({1, 2, 3, 4, 5, 6, 7, 8});
    Send(DataSet({0x00, 0x0A, 0x00, 0x00}, {0x01}));
    uint64_t on = machine.Now();

    Writer writer{memory.get()};
    HANDLE host = TestSupport::StartSystemThread(HostWriter, &writer);
    HANDLE panel = TestSupport::StartSystemThread(FrontPanel, &writer);
    TestSupport::JoinSystemThread(host);
    TestSupport::JoinSystemThread(panel);
    Send(DataSet({0x00, 0x0A, 0x00, 0x00}, {0x00}));
    uint64_t off = machine.Now();
    ExSetTimerResolution(0, FALSE);

    EXPECT_EQ(memory->Value(Sim::ParamField::MixerLevel1), static_cast<uint32_t>(kRounds));
    EXPECT_EQ(memory->Value(Sim::ParamField::Gate1), static_cast<uint32_t>(kRounds % 100));
    Sim::ParamCounters counters = memory->Counters();
    EXPECT_EQ(counters.applied, static_cast<uint64_t>(kRounds) + 2);
    EXPECT_EQ(counters.RejectedTotal(), 0u);
    uint64_t due = (off - on) / kPeriod;
    EXPECT_LE(counters.levelReports, due);
    EXPECT_GE(counters.levelReports + 1, due); // the last one may find metering already off
    EXPECT_EQ(Sent().size(), counters.levelReports + kRounds);
    for (const SentMessage& message : Sent()) {
        EXPECT_TRUE(WellFormedReport(message.bytes));
    }
}

} // namespace
