// A device stack for the I/O manager's tests: a lower device "\Device\IoLower" whose driver
// answers internal requests at once or later from a timer DPC (with a cancel routine
// meanwhile), and an unnamed filter device attached above it that passes internal requests
// down with a completion routine. Completion routines record what they saw.
#pragma once

#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace IoTest {

// Internal requests of the lower device.
// FILL: fills Argument1 (a buffer) with 0xA5 for Argument2 bytes, completing after 5 ms.
#define IOCTL_LOWER_FILL CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_NEITHER, FILE_ANY_ACCESS)
// NOW: completes with the status in Argument1 as the mode in Argument2 says (a LowerMode).
#define IOCTL_LOWER_NOW CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_NEITHER, FILE_ANY_ACCESS)
// A device control (not internal) that answers its input reversed, at once.
#define IOCTL_LOWER_REVERSE CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS)

constexpr ULONG kLowerDelayMs = 5;

// How the lower driver answers IOCTL_LOWER_NOW; the last four break a rule.
enum LowerMode : ULONG_PTR
{
    kCompleteAndAnswer = 0,   // completes, answers the status
    kMarkPendAndComplete = 1, // marks pending, completes, answers STATUS_PENDING
    kPendUnmarked = 2,        // completes, answers STATUS_PENDING without the mark
    kMarkButAnswer = 3,       // marks pending, completes, answers the status
    kKeepUnmarked = 4,        // keeps the IRP (KeptIrp()), answers STATUS_PENDING without the mark
    kCompleteTwice = 5,       // completes twice, answers the status
};
// The IRP that kKeepUnmarked kept.
PIRP KeptIrp();

struct CompletionCall
{
    std::string who;
    PDEVICE_OBJECT device;
    bool pendingReturned;
    bool cancel;
    NTSTATUS status;
};

// Records the call and answers what the context asks: STATUS_MORE_PROCESSING_REQUIRED when it
// points to an event (which is set), else STATUS_CONTINUE_COMPLETION.
struct CompletionContext
{
    std::string who;
    PKEVENT event = nullptr;
};
IO_COMPLETION_ROUTINE RecordingCompletion;

class StackFixture : public ::testing::Test
{
protected:
    StackFixture();
    ~StackFixture() override;

    std::vector<CompletionCall> Calls();

    Sim::Machine machine;
    PDRIVER_OBJECT lowerDriver = nullptr;
    PDRIVER_OBJECT filterDriver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT filter = nullptr;
};

} // namespace IoTest
