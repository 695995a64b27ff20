// The settings service called directly: timing commands, the clients that hold the settings,
// the pending state and the unit slots.
#include "Sim/Core/Machine.h"
#include "Sys/sysw10/SettingsService.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Each test gets a freshly created GlobalSettings, freed in TearDown. machine_ lives for the whole
// test around both calls.
class SettingsServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        settings_ = GlobalSettingsCreate();
        ASSERT_NE(settings_, nullptr);
    }
    void TearDown() override { GlobalSettingsFree(settings_); }

    // Call passes its arguments straight to SettingsService. Unused arguments default to zero or
    // null.
    LONG64 Call(ULONG command, ULONG64 a = 0, ULONG b = 0, PULONG out1 = nullptr, PULONG out2 = nullptr)
    {
        return SettingsService(settings_, command, a, b, out1, out2);
    }
    // The index is written to both blocks, so timing answers read it from active while it adds no
    // pending bit.
    void SetBufSize(ULONG index)
    {
        settings_->active.bufSize2 = index;
        settings_->requested.bufSize2 = index;
    }
    // The change is applied to a copy of the requested block, which leaves settings_ untouched
    // until the test stores it.
    UnitSettingsBlock RequestedWith(void (*change)(UnitSettingsBlock&))
    {
        UnitSettingsBlock block = settings_->requested;
        change(block);
        return block;
    }

    Sim::Machine machine_;
    GlobalSettings* settings_ = nullptr;
};

TEST_F(SettingsServiceTest, StartsWithDefaultsCompiledTablesAndFreeSlots)
{
    UnitSettingsBlock defaults = DefaultUnitSettings();
    EXPECT_EQ(0, std::memcmp(&settings_->active, &defaults, sizeof(defaults)));
    EXPECT_EQ(0, std::memcmp(&settings_->requested, &defaults, sizeof(defaults)));
    EXPECT_EQ(5u, defaults.bufSize2);
    EXPECT_EQ(1u, defaults.asio32BitSamples);
    EXPECT_EQ(1u, defaults.use2ch);
    EXPECT_EQ(0, std::memcmp(&settings_->timing, &kDefaultRateTimingTables, sizeof(RateTimingTables)));
    EXPECT_EQ(0, settings_->clientCount);
    // Every slot in the bank starts free: capture and playback are inactive and the stream state
    // reads -1.
    for (ULONG unit = 0; unit < kSlotBankSize; ++unit) {
        EXPECT_EQ(0, Call(SETTINGS_GET_CAPTURE_ACTIVE, unit));
        EXPECT_EQ(-1, Call(SETTINGS_GET_STREAM_STATE, unit));
        EXPECT_EQ(0, Call(SETTINGS_GET_PLAYBACK_ACTIVE, unit));
    }
}

// One timing command, its first argument, the buffer index it runs under, and the expected answer.
struct TimingCase
{
    ULONG command;
    ULONG64 a;
    ULONG bufSize2;
    LONG64 expected;
};

TEST_F(SettingsServiceTest, TimingCommandsAnswerFromTheActiveIndexAndTheRateRow)
{
    // The bufSize2 index selects the active timing entry, and the rate in a selects the row. 22050
    // has no row, so row-based answers are 0 without a correction. Unknown commands 35 and 1000
    // answer -1.
    const TimingCase cases[] = {
        {SETTINGS_ROW_LATENCY, 44100, 5, 199},   // 94 + 105
        {SETTINGS_ROW_LATENCY, 32000, 5, 166},   // 90 + 76
        {SETTINGS_ROW_LATENCY, 22050, 5, 0},     // no row
        {SETTINGS_QUEUE_LATENCY, 44100, 5, 424}, // 529 - 105
        {SETTINGS_QUEUE_LATENCY, 22050, 5, 265}, // no row: no correction
        {SETTINGS_QUEUE_LATENCY, 48000, 0, -18}, // 96 - 114
        {SETTINGS_QUEUE_MS, 0, 5, 12},
        {SETTINGS_QUEUE_MS, 0, 9, 70},
        {SETTINGS_PERIOD_MS, 0, 5, 3},
        {SETTINGS_PERIOD_MS, 0, 9, 10},
        {SETTINGS_PERIOD_COUNT, 0, 5, 4},
        {SETTINGS_PERIOD_COUNT, 0, 0, 2},
        {SETTINGS_GET_LOW_LATENCY, 0, 5, 1},
        {SETTINGS_ROW_LATENCY_HALF, 44100, 5, 146}, // 94 + 52
        {SETTINGS_ROW_LATENCY_HALF, 22050, 5, 0},
        {SETTINGS_HALF_OFFSET, 44100, 5, -52},
        {SETTINGS_HALF_OFFSET, 22050, 5, 0},
        {SETTINGS_LL_QUEUE_MS, 0, 3, 70},
        {SETTINGS_LL_PERIOD_MS, 0, 3, 10},
        {SETTINGS_LL_PERIOD_COUNT, 0, 3, 7},
        {35, 0, 5, -1},
        {1000, 0, 5, -1},
    };
    for (const TimingCase& c : cases) {
        SetBufSize(c.bufSize2);
        // The rate is logged with each failure because the same command appears under several
        // rates.
        EXPECT_EQ(c.expected, Call(c.command, c.a)) << "command " << c.command << " a " << c.a;
    }
}

// Raising the 44100 row to 120 extra samples gives 120 + 105 = 225. This shows the answer reads
// settings_->timing as it is now, not the compiled table.
TEST_F(SettingsServiceTest, RowLatencyFollowsARewrittenRow)
{
    FindRateRow(&settings_->timing, 44100)->extraSamples = 120;
    EXPECT_EQ(225, Call(SETTINGS_ROW_LATENCY, 44100));
}

// Period frames and rate go in; the return value and both leads come out. 0xAAAA and 0xBBBB mark
// outputs the call did not write.
struct LeadCase
{
    ULONG64 periodFrames;
    ULONG rate;
    ULONG bufSize2;
    LONG64 answer;
    ULONG inputLead;
    ULONG outputLead;
};

TEST_F(SettingsServiceTest, StreamLatencyPairCoversEachBranch)
{
    // Each failing case returns 0 and leaves both outputs as they were: zero frames, a zero rate,
    // rate 500 at index 0, and 2^32 frames, whose low 32 bits are zero.
    const LeadCase cases[] = {
        {256, 48000, 5, 1, 228, 179}, // more frames than one transfer
        {64, 48000, 5, 1, 49, 162},   // fewer
        {144, 48000, 5, 1, 142, 293}, // exactly one transfer, input lead folded back
        {32, 44100, 1, 1, 21, 69},    // with the latency pad of 11 frames
        {0, 48000, 5, 0, 0xAAAA, 0xBBBB},
        {256, 0, 5, 0, 0xAAAA, 0xBBBB},
        {256, 500, 0, 0, 0xAAAA, 0xBBBB},          // no whole frames per transfer
        {1ull << 32, 48000, 5, 0, 0xAAAA, 0xBBBB}, // no frames in the low 32 bits
    };
    for (const LeadCase& c : cases) {
        SetBufSize(c.bufSize2);
        ULONG inputLead = 0xAAAA;
        ULONG outputLead = 0xBBBB;
        EXPECT_EQ(c.answer,
                  Call(SETTINGS_STREAM_LATENCY_PAIR, c.periodFrames, c.rate, &inputLead, &outputLead))
            << c.periodFrames << " frames at " << c.rate;
        EXPECT_EQ(c.inputLead, inputLead) << c.periodFrames << " frames at " << c.rate;
        EXPECT_EQ(c.outputLead, outputLead) << c.periodFrames << " frames at " << c.rate;
    }
}

// In these cases the input lead comes back 0 and the output lead comes from the table: 564 at
// 48000 with the default index, and 33216 at 384000 with index 9.
TEST_F(SettingsServiceTest, LowLatencyLeadsComeFromTheOutputLatencyTable)
{
    ULONG inputLead = 7;
    ULONG outputLead = 7;
    EXPECT_EQ(1, Call(SETTINGS_LOW_LATENCY_LEADS, 0, 48000, &inputLead, &outputLead));
    EXPECT_EQ(0u, inputLead);
    EXPECT_EQ(564u, outputLead);

    SetBufSize(9);
    EXPECT_EQ(1, Call(SETTINGS_LOW_LATENCY_LEADS, 0, 384000, &inputLead, &outputLead));
    EXPECT_EQ(33216u, outputLead);

    // For 32000 there is no table entry. The call returns 0 but, unlike the pair command, zeroes
    // both outputs.
    inputLead = outputLead = 7;
    EXPECT_EQ(0, Call(SETTINGS_LOW_LATENCY_LEADS, 0, 32000, &inputLead, &outputLead));
    EXPECT_EQ(0u, inputLead);
    EXPECT_EQ(0u, outputLead);
}

// A change applied to the requested block, and the pending bits expected against the unchanged
// active block: 1 for the stream bit, 2 for the restart bit.
struct PendingCase
{
    const char* name;
    void (*change)(UnitSettingsBlock&);
    ULONG expected;
};

TEST_F(SettingsServiceTest, PendingBitsCountTheComparedFieldsOnly)
{
    // asioMonitor, asioSmaller and offsetAOn count only as true or false, so 1 to 2 is no change.
    // The MIDI fields, asio32BitSamples and the rate rows add no bit. use2ch and restartValue
    // raise 2, and a mix raises 1 | 2 = 3.
    const PendingCase cases[] = {
        {"none", [](UnitSettingsBlock&) {}, 0},
        {"asioMonitor as true", [](UnitSettingsBlock& b) { b.asioMonitor = 1; }, 1},
        {"asioSmaller as true", [](UnitSettingsBlock& b) { b.asioSmaller = 5; }, 1},
        {"bufSize2", [](UnitSettingsBlock& b) { b.bufSize2 = 2; }, 1},
        {"fsSyncOff", [](UnitSettingsBlock& b) { b.fsSyncOff = 1; }, 1},
        {"asioLL2", [](UnitSettingsBlock& b) { b.asioLL2 = 0; }, 1},
        {"offsetAOn 1 to 2", [](UnitSettingsBlock& b) { b.offsetAOn = 2; }, 0},
        {"offsetAOn off", [](UnitSettingsBlock& b) { b.offsetAOn = 0; }, 1},
        {"offsetA while on", [](UnitSettingsBlock& b) { b.offsetA = -3; }, 1},
        {"offsetB while on", [](UnitSettingsBlock& b) { b.offsetB = 4; }, 1},
        {"asio32BitSamples", [](UnitSettingsBlock& b) { b.asio32BitSamples = 0; }, 0},
        {"midiInLite", [](UnitSettingsBlock& b) { b.midiInLite = 1; }, 0},
        {"midiAltOverride", [](UnitSettingsBlock& b) { b.midiAltOverride = 1; }, 0},
        {"rows", [](UnitSettingsBlock& b) { b.rateRows[1].extraSamples = 77; }, 0},
        {"use2ch", [](UnitSettingsBlock& b) { b.use2ch = 0; }, 2},
        {"restartValue", [](UnitSettingsBlock& b) { b.restartValue = 1; }, 2},
        {"use2ch and bufSize2",
         [](UnitSettingsBlock& b) {
             b.use2ch = 0;
             b.bufSize2 = 1;
         },
         3},
    };
    for (const PendingCase& c : cases) {
        UnitSettingsBlock requested = RequestedWith(c.change);
        EXPECT_EQ(c.expected, SettingsPendingBits(&settings_->active, &requested)) << c.name;
    }
}

TEST_F(SettingsServiceTest, OffsetsCountOnlyWhileTheRequestedSwitchIsOn)
{
    // With both switches off in both blocks, offset values of 9 and -9 add nothing.
    UnitSettingsBlock active = DefaultUnitSettings();
    active.offsetAOn = 0;
    active.offsetBOn = 0;
    UnitSettingsBlock requested = active;
    requested.offsetA = 9;
    requested.offsetB = -9;
    EXPECT_EQ(0u, SettingsPendingBits(&active, &requested));
    // Once the requested switch is on, with active matching it, the differing offsetA raises the
    // stream bit.
    requested.offsetAOn = 1;
    active.offsetAOn = 1;
    EXPECT_EQ(kSettingsPendingStream, SettingsPendingBits(&active, &requested));
}

TEST_F(SettingsServiceTest, WrittenBlockIsClampedAndActiveAtOnceWithoutClients)
{
    UnitSettingsBlock block = RequestedWith([](UnitSettingsBlock& b) {
        b.bufSize2 = 12;
        b.midiInLite = 1;
        b.use2ch = 0;
        b.restartValue = 1;
    });
    // With no clients the store answers true even though the restart fields are left waiting.
    // Index 12 is clamped to 9 in both blocks.
    EXPECT_TRUE(SettingsStoreRequested(settings_, &block));
    EXPECT_EQ(9u, settings_->requested.bufSize2);
    EXPECT_EQ(9u, settings_->active.bufSize2);
    EXPECT_EQ(1u, settings_->active.midiInLite);
    // use2ch and what follows it become active only at the next device start.
    EXPECT_EQ(1u, settings_->active.use2ch);
    EXPECT_EQ(0u, settings_->active.restartValue);
    EXPECT_EQ(kSettingsPendingRestart, SettingsPendingState(settings_));
}

TEST_F(SettingsServiceTest, LastLeaverMakesTheWaitingSettingsActive)
{
    // Two plain clients are attached, so the stored change must wait for both of them to leave.
    Call(SETTINGS_ATTACH_CLIENT);
    Call(SETTINGS_ATTACH_CLIENT);
    EXPECT_EQ(2, settings_->clientCount);
    UnitSettingsBlock block = RequestedWith([](UnitSettingsBlock& b) { b.bufSize2 = 2; });
    // The store answers false when the stream bit is pending, and the active block keeps 5.
    EXPECT_FALSE(SettingsStoreRequested(settings_, &block));
    EXPECT_EQ(5u, settings_->active.bufSize2);
    EXPECT_EQ(kSettingsPendingStream, SettingsPendingState(settings_));

    // Detach answers 0. The first detach leaves one holder, so the change still waits; the second
    // makes it active and clears the pending state.
    EXPECT_EQ(0, Call(SETTINGS_DETACH_CLIENT));
    EXPECT_EQ(kSettingsPendingStream, SettingsPendingState(settings_));
    EXPECT_EQ(0, Call(SETTINGS_DETACH_CLIENT));
    EXPECT_EQ(0, settings_->clientCount);
    EXPECT_EQ(2u, settings_->active.bufSize2);
    EXPECT_EQ(0u, SettingsPendingState(settings_));
}

// An event client counts as a holder. Once the plain client leaves, it alone holds settings
// waiting on the stream bit, so its event is signalled and cleared from pendingEvents[0]. The
// change applies only when it detaches too.
TEST_F(SettingsServiceTest, EventClientIsAskedToLeaveWhenItAloneHoldsWaitingSettings)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Call(SETTINGS_ATTACH_EVENT_CLIENT, (ULONG64)(ULONG_PTR)&event);
    Call(SETTINGS_ATTACH_CLIENT);
    UnitSettingsBlock block = RequestedWith([](UnitSettingsBlock& b) { b.asioLL2 = 0; });
    SettingsStoreRequested(settings_, &block);

    Call(SETTINGS_DETACH_CLIENT);
    EXPECT_NE(0, KeReadStateEvent(&event));
    EXPECT_EQ(nullptr, settings_->pendingEvents[0]);
    EXPECT_EQ(1u, settings_->active.asioLL2);

    Call(SETTINGS_DETACH_EVENT_CLIENT);
    EXPECT_EQ(0, settings_->clientCount);
    EXPECT_EQ(0u, settings_->active.asioLL2);
}

// A change that raises only the restart bit does not signal the event. The event stays in
// pendingEvents[0] until its client detaches.
TEST_F(SettingsServiceTest, EventClientIsNotAskedForARestartOnlyChange)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Call(SETTINGS_ATTACH_EVENT_CLIENT, (ULONG64)(ULONG_PTR)&event);
    Call(SETTINGS_ATTACH_CLIENT);
    UnitSettingsBlock block = RequestedWith([](UnitSettingsBlock& b) { b.use2ch = 0; });
    SettingsStoreRequested(settings_, &block);
    Call(SETTINGS_DETACH_CLIENT);
    EXPECT_EQ(0, KeReadStateEvent(&event));
    EXPECT_EQ(&event, settings_->pendingEvents[0]);
    Call(SETTINGS_DETACH_EVENT_CLIENT);
    EXPECT_EQ(nullptr, settings_->pendingEvents[0]);
}

// Two units' peak streams hold the settings; one unit's switch-off leaves the other unit's
// stream alone holding them, so that stream is asked to let them go.
TEST_F(SettingsServiceTest, OneUnitsEventClientLeavingAsksTheOtherUnitsToLeave)
{
    KEVENT first;
    KEVENT second;
    KeInitializeEvent(&first, NotificationEvent, FALSE);
    KeInitializeEvent(&second, NotificationEvent, FALSE);
    // For event clients the second argument is the unit index, which keeps one slot per unit.
    Call(SETTINGS_ATTACH_EVENT_CLIENT, (ULONG64)(ULONG_PTR)&first, 0);
    Call(SETTINGS_ATTACH_EVENT_CLIENT, (ULONG64)(ULONG_PTR)&second, 1);
    Call(SETTINGS_ATTACH_CLIENT);
    UnitSettingsBlock block = RequestedWith([](UnitSettingsBlock& b) { b.asioLL2 = 0; });
    SettingsStoreRequested(settings_, &block);

    // The first unit's peak stream goes first: both event clients still hold the settings.
    Call(SETTINGS_DETACH_EVENT_CLIENT, 0, 0);
    EXPECT_EQ(0, KeReadStateEvent(&second));
    // The last other stream leaves: the second unit's peak stream alone holds the settings.
    Call(SETTINGS_DETACH_CLIENT);
    EXPECT_NE(0, KeReadStateEvent(&second));
    EXPECT_EQ(0, KeReadStateEvent(&first));
    Call(SETTINGS_DETACH_EVENT_CLIENT, 0, 1);
    EXPECT_EQ(0, settings_->clientCount);
    EXPECT_EQ(0u, settings_->active.asioLL2);
}

// Only event clients hold the settings: the one that leaves asks every other unit's to leave.
TEST_F(SettingsServiceTest, EventClientsLeftAloneAreEachAskedToLeave)
{
    // With three event clients and no plain client, the one leaving signals every other unit's
    // event but not its own. It also clears pendingEvents[0].
    KEVENT events[3];
    for (ULONG unit = 0; unit < 3; ++unit) {
        KeInitializeEvent(&events[unit], NotificationEvent, FALSE);
        Call(SETTINGS_ATTACH_EVENT_CLIENT, (ULONG64)(ULONG_PTR)&events[unit], unit);
    }
    UnitSettingsBlock block = RequestedWith([](UnitSettingsBlock& b) { b.asioLL2 = 0; });
    SettingsStoreRequested(settings_, &block);
    Call(SETTINGS_DETACH_EVENT_CLIENT, 0, 2);
    EXPECT_NE(0, KeReadStateEvent(&events[0]));
    EXPECT_NE(0, KeReadStateEvent(&events[1]));
    EXPECT_EQ(0, KeReadStateEvent(&events[2]));
    EXPECT_EQ(nullptr, settings_->pendingEvents[0]);
    Call(SETTINGS_DETACH_EVENT_CLIENT, 0, 0);
    Call(SETTINGS_DETACH_EVENT_CLIENT, 0, 1);
    EXPECT_EQ(0u, settings_->active.asioLL2);
}

TEST_F(SettingsServiceTest, StreamStateIsCappedAndUnitsBeyondTheBankAreIgnored)
{
    // Writing 9 stores the cap of 6. (ULONG)-1 round-trips as -1.
    EXPECT_EQ(0, Call(SETTINGS_SET_STREAM_STATE, 2, 9));
    EXPECT_EQ(6, Call(SETTINGS_GET_STREAM_STATE, 2));
    Call(SETTINGS_SET_STREAM_STATE, 2, (ULONG)-1);
    EXPECT_EQ(-1, Call(SETTINGS_GET_STREAM_STATE, 2));

    // Unit 8 lies beyond the bank: its reads give -1 or 0 and its writes do nothing. A unit of
    // 2^32 also writes nothing, so unit 0 still reads 0.
    EXPECT_EQ(-1, Call(SETTINGS_GET_STREAM_STATE, 8));
    EXPECT_EQ(0, Call(SETTINGS_SET_CAPTURE_ACTIVE, 8));
    EXPECT_EQ(0, Call(SETTINGS_GET_CAPTURE_ACTIVE, 8));
    EXPECT_EQ(0, Call(SETTINGS_SET_PLAYBACK_REF_FRAME, 1ull << 32, 5));
    EXPECT_EQ(0, Call(SETTINGS_GET_PLAYBACK_REF_FRAME, 0));
}

// Capture and playback keep separate active flags and frames for each unit. Freeing the playback
// slot leaves capture as it was.
TEST_F(SettingsServiceTest, CaptureAndPlaybackSlotsAreSeparateAndFreedTogether)
{
    Call(SETTINGS_SET_CAPTURE_ACTIVE, 1);
    Call(SETTINGS_SET_CAPTURE_LAST_FRAME, 1, 100);
    Call(SETTINGS_SET_CAPTURE_REF_FRAME, 1, 200);
    Call(SETTINGS_SET_PLAYBACK_ACTIVE, 1);
    Call(SETTINGS_SET_PLAYBACK_LAST_FRAME, 1, 300);
    Call(SETTINGS_SET_PLAYBACK_REF_FRAME, 1, 400);
    EXPECT_EQ(1, Call(SETTINGS_GET_CAPTURE_ACTIVE, 1));
    EXPECT_EQ(100, Call(SETTINGS_GET_CAPTURE_LAST_FRAME, 1));
    EXPECT_EQ(200, Call(SETTINGS_GET_CAPTURE_REF_FRAME, 1));
    EXPECT_EQ(1, Call(SETTINGS_GET_PLAYBACK_ACTIVE, 1));
    EXPECT_EQ(300, Call(SETTINGS_GET_PLAYBACK_LAST_FRAME, 1));
    EXPECT_EQ(400, Call(SETTINGS_GET_PLAYBACK_REF_FRAME, 1));
    EXPECT_EQ(0, Call(SETTINGS_GET_CAPTURE_ACTIVE, 0));

    Call(SETTINGS_FREE_PLAYBACK_SLOT, 1);
    EXPECT_EQ(0, Call(SETTINGS_GET_PLAYBACK_ACTIVE, 1));
    EXPECT_EQ(1, Call(SETTINGS_GET_CAPTURE_ACTIVE, 1));

    Call(SETTINGS_SET_PLAYBACK_ACTIVE, 1);
    Call(SETTINGS_SET_STREAM_STATE, 1, 4);
    // FREE_UNIT_SLOTS clears both slots, zeroes their frames and resets the stream state to -1.
    // FREE_CAPTURE_SLOT also resets the stream state.
    EXPECT_EQ(0, Call(SETTINGS_FREE_UNIT_SLOTS, 1));
    EXPECT_EQ(0, Call(SETTINGS_GET_CAPTURE_ACTIVE, 1));
    EXPECT_EQ(-1, Call(SETTINGS_GET_STREAM_STATE, 1));
    EXPECT_EQ(0, Call(SETTINGS_GET_CAPTURE_LAST_FRAME, 1));
    EXPECT_EQ(0, Call(SETTINGS_GET_PLAYBACK_ACTIVE, 1));
    EXPECT_EQ(0, Call(SETTINGS_GET_PLAYBACK_REF_FRAME, 1));

    Call(SETTINGS_SET_CAPTURE_ACTIVE, 2);
    Call(SETTINGS_SET_STREAM_STATE, 2, 3);
    EXPECT_EQ(0, Call(SETTINGS_FREE_CAPTURE_SLOT, 2));
    EXPECT_EQ(0, Call(SETTINGS_GET_CAPTURE_ACTIVE, 2));
    EXPECT_EQ(-1, Call(SETTINGS_GET_STREAM_STATE, 2));
}

// The stream states of four units, the unit that asks, and the unit expected back, where -1 means
// none was found.
struct RunningCase
{
    const char* name;
    LONG states[4]; // stream state of units 0-3; -2 marks an inactive slot
    ULONG asking;
    LONG64 expected;
};

TEST_F(SettingsServiceTest, FindRunningUnitPrefersStateSixThenTheHighestState)
{
    // A unit in state 6 is returned at once, so unit 2 wins over unit 3. Otherwise the highest
    // state wins, with the lower index on a tie. The asking unit is skipped, and an active slot in
    // state -1 is still found.
    const RunningCase cases[] = {
        {"highest, lower index on a tie", {3, 5, 5, -2}, 3, 1},
        {"state six wins at once", {5, -2, 6, 6}, 0, 2},
        {"own slot excluded", {-2, 6, -2, 2}, 1, 3},
        {"inactive slots ignored", {-2, -2, -2, -2}, 0, -1},
        {"only own slot", {-2, -2, 4, -2}, 2, -1},
        {"free slot state counts as the lowest", {-1, -2, -2, -2}, 3, 0},
        {"no such unit", {3, 5, 5, -2}, 8, -1},
    };
    for (const RunningCase& c : cases) {
        for (ULONG unit = 0; unit < 4; ++unit) {
            // All four capture slots are freed first, so no state carries over from the previous
            // case.
            Call(SETTINGS_FREE_CAPTURE_SLOT, unit);
            if (c.states[unit] != -2) {
                Call(SETTINGS_SET_CAPTURE_ACTIVE, unit);
                Call(SETTINGS_SET_STREAM_STATE, unit, (ULONG)c.states[unit]);
            }
        }
        EXPECT_EQ(c.expected, Call(SETTINGS_FIND_RUNNING_UNIT, c.asking)) << c.name;
    }
}

TEST_F(SettingsServiceTest, MidiAlternateFollowsTheOverride)
{
    UnitSettingsBlock block = DefaultUnitSettings();
    // A nonzero midiInLite wants alternate 1. Once midiAltOverride is set, midiAltValue decides
    // instead: 0 gives 0, and 2 gives 1.
    EXPECT_EQ(0u, MidiAlternateWanted(&block));
    block.midiInLite = 7;
    EXPECT_EQ(1u, MidiAlternateWanted(&block));
    block.midiAltOverride = 1;
    EXPECT_EQ(0u, MidiAlternateWanted(&block));
    block.midiAltValue = 2;
    EXPECT_EQ(1u, MidiAlternateWanted(&block));
}

} // namespace
