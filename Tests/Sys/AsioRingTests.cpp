// The shared buffer header's positions as the driver reads and writes them: the commands of
// the ring-position service on one header, the advances that wrap, the tests of one side
// passing the other, and a session without a mapping.
#include "Sys/sysw10/AsioSession.h"

#include <gtest/gtest.h>

#include <memory>

namespace SysTest {
namespace {

class RingServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session_ = std::make_unique<AsioSession>();
        header_ = {};
        header_.dataOffset = 104;
        session_->header = &header_;
        Run(RING_INPUT + RING_SET_BYTES, 1000);
        Run(RING_OUTPUT + RING_SET_BYTES, 1000);
    }
    ULONG Run(ULONG command, ULONG a = 0) { return RingPositionService(session_.get(), command, a); }

    std::unique_ptr<AsioSession> session_;
    SharedBufferHeader header_;
};

TEST_F(RingServiceTest, AnAdvanceThatReachesTheRingEndWrapsOnce)
{
    struct Case
    {
        ULONG start;
        ULONG bytes;
        ULONG offset;
        LONG wraps;
    };
    const Case cases[] = {
        {0, 999, 999, 0},
        {0, 1000, 0, 1},
        {600, 500, 100, 1},
        {999, 1, 0, 1},
        {0, 0, 0, 0},
        // More than a ring is reduced once only, as the client's own side does.
        {0, 2500, 1500, 1},
    };
    for (const Case& c : cases) {
        Run(RING_INPUT + RING_CLEAR_POSITIONS);
        Run(RING_INPUT + RING_SET_WRITE_OFFSET, c.start);
        Run(RING_INPUT + RING_ADVANCE_WRITE, c.bytes);
        EXPECT_EQ(c.offset, header_.inputRing.writeOffset) << c.start << "+" << c.bytes;
        EXPECT_EQ(c.wraps, header_.inputRing.writeWraps) << c.start << "+" << c.bytes;
        EXPECT_EQ(0u, header_.inputRing.readOffset);
    }
}

TEST_F(RingServiceTest, NeitherSideMayPassTheOther)
{
    // Writer 200 bytes ahead of the reader on the output ring.
    Run(RING_OUTPUT + RING_ADVANCE_WRITE, 200);
    EXPECT_EQ(1u, Run(RING_OUTPUT + RING_READ_FITS, 200));
    EXPECT_EQ(0u, Run(RING_OUTPUT + RING_READ_FITS, 201));
    EXPECT_EQ(1u, Run(RING_OUTPUT + RING_WRITE_FITS, 800));
    EXPECT_EQ(0u, Run(RING_OUTPUT + RING_WRITE_FITS, 801));
    EXPECT_EQ(1u, Run(RING_OUTPUT + RING_WRITER_NOT_BEHIND));
    // The writer wrapped and stands before the reader: still ahead by wrap count.
    Run(RING_OUTPUT + RING_ADVANCE_WRITE, 900);
    Run(RING_OUTPUT + RING_ADVANCE_READ, 500);
    EXPECT_EQ(100u, header_.outputRing.writeOffset);
    EXPECT_EQ(1u, Run(RING_OUTPUT + RING_WRITER_NOT_BEHIND));
    EXPECT_EQ(1u, Run(RING_OUTPUT + RING_READ_FITS, 600));
    EXPECT_EQ(0u, Run(RING_OUTPUT + RING_READ_FITS, 601));
    // The driver takes from the output and puts into the input; the input has room for a ring.
    EXPECT_EQ(1u, Run(RING_DRIVER_CAN_MOVE, 600));
    EXPECT_EQ(0u, Run(RING_DRIVER_CAN_MOVE, 601));
    // The client takes from the input, which holds nothing yet.
    EXPECT_EQ(0u, Run(RING_CLIENT_CAN_MOVE, 1));
    Run(RING_INPUT + RING_ADVANCE_WRITE, 300);
    EXPECT_EQ(1u, Run(RING_CLIENT_CAN_MOVE, 300));
    EXPECT_EQ(1u, Run(RING_NOT_BEHIND));
    // A reader ahead of the writer on the same wrap is behind.
    Run(RING_INPUT + RING_ADVANCE_READ, 400);
    EXPECT_EQ(0u, Run(RING_INPUT + RING_WRITER_NOT_BEHIND));
    EXPECT_EQ(0u, Run(RING_NOT_BEHIND));
}

TEST_F(RingServiceTest, StopFlagsPeriodsAndTheirResets)
{
    EXPECT_EQ(0u, Run(RING_EITHER_STOPPED));
    Run(RING_MARK_CLIENT_STOPPED);
    EXPECT_EQ(1u, Run(RING_EITHER_STOPPED));
    EXPECT_EQ(0u, Run(RING_BOTH_STOPPED));
    EXPECT_EQ(1u, Run(RING_CLIENT_STOPPED));
    Run(RING_MARK_DRIVER_STOPPED);
    EXPECT_EQ(1u, Run(RING_BOTH_STOPPED));
    Run(RING_CLEAR_STOPPED);
    EXPECT_EQ(0u, Run(RING_EITHER_STOPPED));
    // Only the value 1 counts as stopped.
    header_.clientStopped = 2;
    EXPECT_EQ(0u, Run(RING_CLIENT_STOPPED));

    for (ULONG i = 1; i <= 64; ++i) {
        EXPECT_EQ(i % 64, Run(RING_RAISE_DRIVER_PERIOD));
    }
    EXPECT_EQ(1u, Run(RING_RAISE_CLIENT_PERIOD));
    Run(RING_SET_DRIVER_FRAME, 77);
    Run(RING_OUTPUT + RING_ADVANCE_WRITE, 10);
    Run(RING_CLEAR_ALL);
    EXPECT_EQ(0u, header_.driverFrame);
    EXPECT_EQ(0u, header_.clientPeriod);
    EXPECT_EQ(0u, header_.outputRing.writeOffset);
    EXPECT_EQ(1000u, Run(RING_OUTPUT + RING_GET_BYTES));
    EXPECT_EQ(104u, Run(RING_GET_DATA_OFFSET));
    // An offset beyond the ring is not taken.
    Run(RING_INPUT + RING_SET_READ_OFFSET, 1000);
    EXPECT_EQ(0u, header_.inputRing.readOffset);
    Run(RING_INPUT + RING_SET_READ_OFFSET, 999);
    EXPECT_EQ(999u, Run(RING_INPUT + RING_GET_READ_OFFSET));
}

TEST_F(RingServiceTest, UnknownCommandsAndAMissingMappingAnswerWithoutTouchingAnything)
{
    EXPECT_EQ(kRingNoCommand, Run(48));
    EXPECT_EQ(kRingNoCommand, Run(0xFFFFFFFF));
    EXPECT_EQ(1u, Run(47));
    session_->header = nullptr;
    EXPECT_EQ(0u, Run(RING_EITHER_STOPPED));
    EXPECT_EQ(0u, Run(RING_RAISE_DRIVER_PERIOD));
    EXPECT_EQ(kRingNoCommand, Run(48));
}

} // namespace
} // namespace SysTest
