// The request table that the dispatcher checks every request against.
#include "Shared/ControlCodeTable.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Each entry must carry 0x22 above bit 16, a function from 0x80D through 0x992 and the buffered
// method (IOCTL_ASIO_OUTPUT_READY alone uses neither), and be found through its own code.
TEST(ControlCodeTable, HoldsFortyFourDistinctBufferedCodesOfTheUnknownDeviceType)
{
    std::set<uint32_t> codes;
    for (const ControlCodeInfo& info : kControlCodeTable) {
        codes.insert(info.code);
        EXPECT_EQ(0x22u, info.code >> 16) << std::hex << info.code;
        uint32_t function = ControlCode::FunctionOf(info.code);
        EXPECT_GE(function, 0x80Du);
        EXPECT_LE(function, 0x992u);
        uint32_t expectedMethod =
            info.code == IOCTL_ASIO_OUTPUT_READY ? ControlCode::kMethodNeither : ControlCode::kMethodBuffered;
        EXPECT_EQ(expectedMethod, ControlCode::MethodOf(info.code)) << std::hex << info.code;
        // Comparing addresses rather than codes: two entries sharing a code cannot both find
        // themselves here, and the set's count of 44 would also fall short.
        EXPECT_EQ(&info, FindControlCode(info.code));
    }
    EXPECT_EQ(44u, codes.size());
}

TEST(ControlCodeTable, RoutesTheAsioCodesAsTheirGroupsAsk)
{
    int asio = 0;
    int paused = 0;
    for (const ControlCodeInfo& info : kControlCodeTable) {
        // The bool comparisons add 1 or 0, so each sum counts the entries routed to that handler.
        asio += info.handler == ControlHandler::Asio;
        paused += info.handler == ControlHandler::AsioPeakPaused;
    }
    EXPECT_EQ(19, asio);
    EXPECT_EQ(2, paused);
    // With the paused count fixed at 2, naming both codes here means no other code may take that
    // handler.
    EXPECT_EQ(ControlHandler::AsioPeakPaused, FindControlCode(IOCTL_ASIO_STOP)->handler);
    EXPECT_EQ(ControlHandler::AsioPeakPaused, FindControlCode(IOCTL_ASIO_RESERVED_84B)->handler);
    EXPECT_EQ(ControlHandler::InputMonitor, FindControlCode(IOCTL_ASIO_SET_INPUT_MONITOR)->handler);
    EXPECT_EQ(ControlHandler::Clock, FindControlCode(IOCTL_DEVICE_GET_RATE)->handler);
    EXPECT_EQ(ControlHandler::None, FindControlCode(IOCTL_EXPANSION_SET_VALUE)->handler);
}

TEST(ControlCodeTable, KnowsNoCodeOutsideIt)
{
    // Values just beside table codes, and 0 and all ones, must find no entry rather than the
    // nearest one.
    for (uint32_t code :
         {0u, 0x222000u, 0x222030u, 0x222037u, 0x222164u, 0x223034u, 0x2221E9u, 0xFFFFFFFFu}) {
        EXPECT_EQ(nullptr, FindControlCode(code)) << std::hex << code;
    }
}

TEST(ControlCodeTable, GivesTheRecordSizesAsMinimums)
{
    EXPECT_EQ(0u, FindControlCode(IOCTL_DEVICE_GET_INF_PATH)->minInputBytes);
    EXPECT_EQ(4u, FindControlCode(IOCTL_DEVICE_GET_INF_PATH)->minOutputBytes);
    EXPECT_EQ(2056u, FindControlCode(IOCTL_DEVICE_GET_HOST_NAME)->minInputBytes);
    EXPECT_EQ(344u, FindControlCode(IOCTL_SETTINGS_SET)->minOutputBytes);
    EXPECT_EQ(32u, FindControlCode(IOCTL_ASIO_MAP_BUFFER)->minInputBytes);
    // IOCTL_ASIO_MAP_BUFFER's record is checked against 32 bytes, or 20 in the 32-bit field.
    EXPECT_EQ(20u, FindControlCode(IOCTL_ASIO_MAP_BUFFER)->minBytes32Bit);
    EXPECT_EQ(0u, FindControlCode(IOCTL_ASIO_OUTPUT_READY)->minOutputBytes);
    EXPECT_EQ(40u, FindControlCode(IOCTL_PARAM_REQUEST)->minInputBytes);
}

} // namespace
