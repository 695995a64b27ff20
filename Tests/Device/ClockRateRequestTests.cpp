// The vendor rate request at the unit: a set starts a change, polls answer the rate asked and
// the flags, the change completes after its busy replies; faults a test sets (busy forever,
// another confirmed rate, the error bit, short replies) and rates the unit does not offer.
#include "Tests/Device/ClockBench.h"
#include "Tests/Support/ClockDevice.h"

#include <functional>
#include <string>

namespace ClockTest {
namespace {

using Sim::kTaloBusyForever;
using Sim::kTaloRateBusy;
using Sim::kTaloRateError;
using Sim::TaloRateRequest;

class ClockRateRequest : public ClockBench
{
};

struct ReplyExpected
{
    ULONG length;
    ULONG rate;
    UCHAR flags;
    // The rate the unit runs at once the reply is sent.
    ULONG deviceRate;
};

struct RateCase
{
    const char* name;
    Sim::TaloStationOptions options;
    std::function<void(Sim::TaloStation&)> setUp;
    ULONG asked;
    // The rate the unit runs at right after the set.
    ULONG afterSet;
    std::vector<ReplyExpected> replies;
};

TEST_F(ClockRateRequest, PollRepliesFollowTheDeviceBehaviour)
{
    auto none = [](Sim::TaloStation&) {};
    const RateCase cases[] = {
        {"busy for the default two polls",
         {},
         none,
         48000,
         44100,
         {{4, 48000, kTaloRateBusy, 44100}, {4, 48000, kTaloRateBusy, 48000}, {4, 48000, 0, 48000}}},
        {"not busy: done at the set",
         {},
         [](Sim::TaloStation& s) { s.SetRateBusyPolls(0); },
         96000,
         96000,
         {{4, 96000, 0, 96000}, {4, 96000, 0, 96000}}},
        {"busy five polls",
         {},
         [](Sim::TaloStation& s) { s.SetRateBusyPolls(5); },
         88200,
         44100,
         {{4, 88200, kTaloRateBusy, 44100},
          {4, 88200, kTaloRateBusy, 44100},
          {4, 88200, kTaloRateBusy, 44100},
          {4, 88200, kTaloRateBusy, 44100},
          {4, 88200, kTaloRateBusy, 88200},
          {4, 88200, 0, 88200}}},
        {"another rate confirmed, busy: the reply carries it at once",
         {},
         [](Sim::TaloStation& s) { s.SetRateConfirm(96000); },
         48000,
         44100,
         {{4, 96000, kTaloRateBusy, 44100}, {4, 96000, kTaloRateBusy, 96000}, {4, 96000, 0, 96000}}},
        {"another rate confirmed, not busy: the device ends there",
         {},
         [](Sim::TaloStation& s) {
             s.SetRateConfirm(96000);
             s.SetRateBusyPolls(0);
         },
         48000,
         96000,
         {{4, 96000, 0, 96000}}},
        {"error bit: the change fails, the rate stays",
         {},
         [](Sim::TaloStation& s) { s.SetRateErrorBit(true); },
         48000,
         44100,
         {{4, 48000, kTaloRateError, 44100}, {4, 48000, kTaloRateError, 44100}}},
        {"short reply of 2 bytes",
         {},
         [](Sim::TaloStation& s) {
             s.SetRateReplyLength(2);
             s.SetRateBusyPolls(0);
         },
         48000,
         48000,
         {{2, 48000 & 0xFFFF, 0, 48000}}},
        {"a rate the unit does not offer: error bit at once",
         {},
         none,
         22050,
         44100,
         {{4, 22050, kTaloRateError, 44100}, {4, 22050, kTaloRateError, 44100}}},
        {"0 Hz is not offered", {}, none, 0, 44100, {{4, 0, kTaloRateError, 44100}}},
        {"a variant offering 22050",
         Sim::TaloStationOptions::With22050(),
         [](Sim::TaloStation& s) { s.SetRateBusyPolls(1); },
         22050,
         44100,
         {{4, 22050, kTaloRateBusy, 22050}, {4, 22050, 0, 22050}}},
        {"a rate listed second in a multi-frequency alternate",
         Sim::TaloStationOptions::ThreeFrequencies(),
         [](Sim::TaloStation& s) { s.SetRateBusyPolls(0); },
         96000,
         96000,
         {{4, 96000, 0, 96000}}},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(c.options);
        c.setUp(*station);
        ASSERT_EQ(SetRate(c.asked), STATUS_SUCCESS);
        EXPECT_EQ(station->DeviceRate(), c.afterSet);
        for (size_t i = 0; i < c.replies.size(); ++i) {
            SCOPED_TRACE("poll " + std::to_string(i + 1));
            PollReply reply = Poll();
            const ReplyExpected& expected = c.replies[i];
            EXPECT_EQ(reply.status, STATUS_SUCCESS);
            EXPECT_EQ(reply.length, expected.length);
            EXPECT_EQ(reply.length == 4 ? reply.rate : reply.rate & 0xFFFF, expected.rate);
            EXPECT_EQ(reply.length == 4 ? reply.flags : 0, expected.flags);
            EXPECT_EQ(station->DeviceRate(), expected.deviceRate);
        }
        // The record: the set, then each poll with what it answered.
        auto seen = station->RateRequests();
        ASSERT_EQ(seen.size(), c.replies.size() + 1);
        EXPECT_EQ(seen[0].kind, TaloRateRequest::Kind::Set);
        EXPECT_EQ(seen[0].rate, c.asked);
        for (size_t i = 0; i < c.replies.size(); ++i) {
            EXPECT_EQ(seen[i + 1].kind, TaloRateRequest::Kind::Poll);
            EXPECT_EQ(seen[i + 1].flags, c.replies[i].flags);
            EXPECT_EQ(seen[i + 1].length, c.replies[i].length);
        }
    }
}

TEST_F(ClockRateRequest, BusyForeverStaysBusyUntilReleased)
{
    station->SetRateBusyPolls(kTaloBusyForever);
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    for (int i = 0; i < 40; ++i) {
        PollReply reply = Poll();
        ASSERT_EQ(reply.flags, kTaloRateBusy) << "poll " << i + 1;
        ASSERT_EQ(reply.rate, 48000u);
    }
    EXPECT_EQ(station->DeviceRate(), 44100u);
    EXPECT_EQ(ClockDevice::Polls(*station), 40u);
    EXPECT_EQ(ClockDevice::Sets(*station), 1u);

    // A new busy count applies to the change in progress: it completes with its last busy reply.
    station->SetRateBusyPolls(1);
    EXPECT_EQ(Poll().flags, kTaloRateBusy);
    EXPECT_EQ(station->DeviceRate(), 48000u);
    EXPECT_EQ(Poll().flags, 0);
    // Releasing to 0 completes a change in progress at once.
    ClockDevice::BusyForever(*station);
    ASSERT_EQ(SetRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(Poll().flags, kTaloRateBusy);
    ClockDevice::ConfirmsAtOnce(*station);
    EXPECT_EQ(station->DeviceRate(), 96000u);
    EXPECT_EQ(Poll().flags, 0);
    EXPECT_EQ(ClockDevice::RatesAsked(*station), (std::vector<ULONG>{48000, 96000}));
    EXPECT_EQ(ClockDevice::Polls(*station, 43), 2u);
}

TEST_F(ClockRateRequest, ErrorBitFailsTheChangeUntilTheNextSet)
{
    station->SetRateBusyPolls(3);
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(Poll().flags, kTaloRateBusy);
    station->SetRateErrorBit(true);
    EXPECT_EQ(Poll().flags, kTaloRateError);
    station->SetRateErrorBit(false);
    // The failed change stays failed: the device keeps its rate and says so.
    EXPECT_EQ(Poll().flags, kTaloRateError);
    EXPECT_EQ(station->DeviceRate(), 44100u);
    // A new set starts afresh.
    station->SetRateBusyPolls(0);
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(Poll().flags, 0);
    EXPECT_EQ(station->DeviceRate(), 48000u);
}

TEST_F(ClockRateRequest, PollBeforeAnySetAnswersTheRunningRate)
{
    PollReply reply = Poll();
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.rate, 44100u);
    EXPECT_EQ(reply.flags, 0);
    // The device's own change is what polls report afterwards.
    station->ChangeRateByItself(48000);
    EXPECT_EQ(Poll().rate, 48000u);
}

// Requests that are not the rate request's form stall (the controller fails them).
TEST_F(ClockRateRequest, MalformedRequestsStall)
{
    UCHAR data[4] = {0x40, 0x80, 0xBB, 0x00}; // 48000
    UCHAR wrongMarker[4] = {0x41, 0x80, 0xBB, 0x00};
    EXPECT_EQ(Vendor(false, 3, 8, wrongMarker, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Vendor(false, 3, 8, data, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Vendor(false, 3, 1, data, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Vendor(false, 4, 8, data, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Vendor(true, 3, 8, data, 4, nullptr, USBD_SHORT_TRANSFER_OK), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(station->RateRequests().empty());
    EXPECT_EQ(station->DeviceRate(), 44100u);
    // Without short-transfer-OK a short reply is an error at the controller.
    station->SetRateReplyLength(2);
    UCHAR reply[4] = {};
    ULONG moved = 0;
    EXPECT_EQ(Vendor(true, 3, 1, reply, 4, &moved), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(moved, 2u);
}

} // namespace
} // namespace ClockTest
