// The sample-rate and clock status displays polling a unit every 17th stage tick, and the value
// tip that shows a knob's text under it and hides a second after the last update.
#include "DrvProp3/StatusDisplays.h"
#include "DrvProp3/ValueTip.h"
#include "PanelFixture.h"

#include <cstring>

namespace PanelTest {
namespace {

// SetUp plugs one unit and starts the devices. It then creates two displays on a test panel, rate
// at y 40 with clip 3 and clock at y 60 with clip 4, both over Record(0) and the fixture's path
// table.
class StatusDisplay : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices(true);
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
        ASSERT_TRUE(CreateStatusDisplay(&rate_, &Record(0), paths_, panel_, POINT{400, 40}, &set_.clips[3]));
        ASSERT_TRUE(CreateStatusDisplay(&clock_, &Record(0), paths_, panel_, POINT{400, 60}, &set_.clips[4]));
        // Counting EV_TICK lets Watch measure time in stage ticks rather than in run time.
        ticks_ = std::make_unique<EventRecorder>(0, EventBit(EV_TICK));
        ticks_->JoinStage(&Devices());
    }
    // The displays are released first so they leave the stage lists while the stage still exists.
    // PanelFixture::TearDown comes last.
    void TearDown() override
    {
        rate_.Release();
        clock_.Release();
        ticks_.reset();
        PanelFixture::TearDown();
    }
    // The frames a display shows over a number of ticks, with the tick of each change.
    std::vector<std::pair<size_t, int>> Watch(const CDispStat& display, size_t ticks)
    {
        std::vector<std::pair<size_t, int>> changes;
        int last = display.frame;
        size_t start = ticks_->seen.size();
        // The loop runs in slices of 10 until the given number of new ticks is seen. A change is
        // stamped with the tick count at the end of its slice, and the starting frame is never
        // recorded.
        while (ticks_->seen.size() - start < ticks) {
            Run(10);
            if (display.frame != last) {
                last = display.frame;
                changes.push_back({ticks_->seen.size() - start, last});
            }
        }
        return changes;
    }

    int unit_ = 0;
    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    CDispFreq rate_;
    CDispClk clock_;
    std::unique_ptr<EventRecorder> ticks_;
};

TEST_F(StatusDisplay, AMismatchedRateBlinksEvery510Ms)
{
    // Without a path table the display keeps the rate and mismatch it holds: 48 kHz that the unit
    // does not report alternates with its second-half picture every 17th tick.
    CDispFreq alone;
    // Passing nullptr as the path table means nothing overwrites the rate and mismatch set next.
    ASSERT_TRUE(CreateStatusDisplay(&alone, &Record(0), nullptr, panel_, POINT{400, 80}, &set_.clips[3]));
    alone.shownRate = 48000;
    alone.mismatch = 1;
    // Over 85 ticks the display changes at ticks 17, 34, 51, 68 and 85: frame 5, then 1, then 5,
    // and so on.
    auto changes = Watch(alone, 17 * 5);
    ASSERT_GE(changes.size(), 4u);
    for (size_t i = 0; i < changes.size(); ++i) {
        // Odd blink counts show the alternate picture, rows / 2 + 1 = 5.
        EXPECT_EQ(changes[i].second, i % 2 == 0 ? 5 : 1) << i;
        EXPECT_EQ(changes[i].first, 17 * (i + 1)) << "every 17th tick";
    }
    // This display is not released by TearDown, so it is released here.
    alone.Release();
}

TEST_F(StatusDisplay, TheRateWarningIsPostedOncePerArrivalAt192k)
{
    ASSERT_TRUE(UnitSetRate(&paths_[0], 192000));
    Run(1200);
    // At 192000, RateIndex gives 3, and the frame follows it.
    EXPECT_EQ(rate_.frame, 3);
    // Run(1200) spans more than two polls of 17 * 30 = 510, yet only one warning is posted.
    EXPECT_EQ(panel_->rateWarnings, 1);
    Run(1200);
    EXPECT_EQ(panel_->rateWarnings, 1) << "staying at 192 kHz posts nothing more";
    // Leaving 192 kHz re-arms the warning, so the next arrival posts a second one.
    ASSERT_TRUE(UnitSetRate(&paths_[0], 48000));
    Run(1200);
    ASSERT_TRUE(UnitSetRate(&paths_[0], 192000));
    Run(1200);
    EXPECT_EQ(panel_->rateWarnings, 2);
}

TEST_F(StatusDisplay, RatesWithoutAPictureOfTheirOwnShow44k1)
{
    struct Case
    {
        ULONG rate;
        int index;
    };
    // Only 48000, 96000 and 192000 have their own index. 88200, 176400 and 22050 all fall back to
    // 0, the 44.1 kHz picture.
    const Case cases[] = {{44100, 0},  {48000, 1},  {88200, 0}, {96000, 2},
                          {176400, 0}, {192000, 3}, {22050, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(CDispFreq::RateIndex(c.rate), c.index) << c.rate;
    }
    ASSERT_TRUE(UnitSetRate(&paths_[0], 88200));
    Run(1200);
    // shownRate keeps the true 88200 even though the frame is the 44.1 kHz one.
    EXPECT_EQ(rate_.shownRate, 88200u);
    EXPECT_EQ(rate_.frame, 0);
}

TEST_F(StatusDisplay, WithoutTheUnitTheRateStaysAndTheClockShowsInternal)
{
    // With the unit gone, the displays keep their starting rate of 44100 and the clock shows frame
    // 0.
    Unplug(unit_);
    Run(1200);
    EXPECT_EQ(rate_.shownRate, 44100u);
    EXPECT_EQ(rate_.frame, 0) << "both requests failed: 44.1 kHz, no blinking";
    EXPECT_EQ(clock_.frame, 0);
}

TEST_F(StatusDisplay, AnUnlockedExternalClockBlinksAndALockedOneShowsFrameThree)
{
    // The calls used here are (true, false), which blinks, then (true, true), which holds frame 3,
    // then (false, false), which gives frame 0.
    machine_.ExternalClock(unit_, true, false);
    auto changes = Watch(clock_, 17 * 4);
    ASSERT_GE(changes.size(), 2u);
    for (size_t i = 0; i < changes.size(); ++i) {
        // The normal picture 1 and the alternate rows / 2 + 1, every 17th tick.
        EXPECT_TRUE(changes[i].second == 1 || changes[i].second == 3) << changes[i].second;
        if (i > 0) {
            // Only the gaps between changes are checked; the first change may come on any tick
            // within the first 17.
            EXPECT_EQ(changes[i].first - changes[i - 1].first, 17u);
        }
    }
    machine_.ExternalClock(unit_, true, true);
    Run(1200);
    EXPECT_EQ(clock_.frame, 3);
    machine_.ExternalClock(unit_, false, false);
    Run(1200);
    EXPECT_EQ(clock_.frame, 0);
}

TEST_F(StatusDisplay, ReleaseLeavesTheStageLists)
{
    // stageLists is indexed by event ID. After Release, the display is found in neither the tick
    // list nor the unit-bound list.
    EXPECT_NE(Devices().stageLists[EV_TICK].Find(&rate_), nullptr);
    rate_.Release();
    EXPECT_EQ(Devices().stageLists[EV_TICK].Find(&rate_), nullptr);
    EXPECT_EQ(Devices().stageLists[EV_UNIT_BOUND].Find(&rate_), nullptr);
}

class ValueTip : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        Plug();
        StartDevices(true);
        panel_ = &MakePanel();
        // The unit is bound before CreateTip, so the tip reads Record(0)'s block from the start.
        tip_.BindUnit(&Record(0));
        ASSERT_TRUE(tip_.CreateTip(panel_, 1300));
    }
    void TearDown() override
    {
        tip_.DestroyWindow();
        PanelFixture::TearDown();
    }
    void Write(const char* text, HWND owner, LONG x = 100, LONG y = 80)
    {
        ValueTipBlock& block = Record(0).valueTip;
        // The block is zeroed first so that no tail of a longer earlier text remains after the
        // copy, which takes at most 9 characters.
        std::memset(block.text, 0, sizeof(block.text));
        std::strncpy(block.text, text, 9);
        block.x = x;
        block.y = y;
        block.owner = owner;
        // EV_VALUE_TIP on the unit's lists is what makes the tip read the block.
        FireEvent(Record(0).eventLists, EV_VALUE_TIP);
    }
    // The panel's root window is the owner whose tips this tip shows.
    HWND TopLevel() { return ::GetAncestor(panel_->GetSafeHwnd(), GA_ROOT); }

    TestPanel* panel_ = nullptr;
    CValTip tip_;
};

TEST_F(ValueTip, ShowsItsOwnWindowsTextCentredUnderTheKnob)
{
    Write("+6.0", TopLevel(), 136, 192);
    EXPECT_TRUE(tip_.IsWindowVisible());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(static_cast<LPCWSTR>(tip_.text))), u"+6.0");
    RECT r;
    tip_.GetWindowRect(&r);
    panel_->ScreenToClient(&r);
    // The tip is 44 wide and centred on x, so 136 - 22 gives a left edge of 114. Its top sits at y
    // 192.
    EXPECT_EQ(r.left, 136 - 22);
    EXPECT_EQ(r.top, 192);
    EXPECT_EQ(r.right - r.left, 44);
    EXPECT_EQ(r.bottom - r.top, 14);
}

TEST_F(ValueTip, HidesASecondAfterTheLastUpdateAndClearsItsBlock)
{
    Write("-INF", TopLevel());
    Run(600);
    // This write comes at 600. After 900 more, at 1500, only 900 have passed since it, so the tip
    // stays up; 300 more make 1200 and it hides.
    Write("-12.0", TopLevel()); // an update within the second keeps it up
    Run(900);
    EXPECT_TRUE(tip_.IsWindowVisible());
    Run(300);
    EXPECT_FALSE(tip_.IsWindowVisible());
    // On hiding, the tip clears the block's owner and text.
    EXPECT_EQ(Record(0).valueTip.owner, nullptr);
    EXPECT_EQ(Record(0).valueTip.text[0], 0);
}

TEST_F(ValueTip, ATipOfAnotherWindowIsNeitherShownNorCleared)
{
    HWND other = CreateWindowExW(0, L"Static", L"other", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr,
                                 nullptr, nullptr);
    Write(" 10.0", other);
    EXPECT_FALSE(tip_.IsWindowVisible());
    Run(1200);
    // Even after 1200, a block that belongs to another window keeps its owner and text.
    EXPECT_EQ(Record(0).valueTip.owner, other);
    EXPECT_STREQ(Record(0).valueTip.text, " 10.0");
    DestroyWindow(other);
}

} // namespace
} // namespace PanelTest
