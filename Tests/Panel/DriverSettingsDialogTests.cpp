// The driver settings dialog's reading and controls against units on the simulated machine: the
// block read from the first unit that answers, the unit and rate lists, the clock text, the
// buffer-size label in samples at the rate of the ASIO session or the unit, the performance rows,
// the tick labels, the rate set at once, the poll and the wheel that changes nothing.
#include "DriverSettingsSupport.h"

#include <cmath>

namespace PanelTest {
namespace {

// Tests the dialog's reading side. Units are plugged or unplugged on the simulated machine, the
// dialog is opened, and its controls are compared with the driver's block, the units' rate and
// clock reports, and the ASIO session info. Run advances the simulation so that the dialog's poll
// timer (kDrvPropTimer) picks up changes in units, clock, rate and session. Modal cases drive
// DoModal through ModalScript steps. BufferSamples is checked directly over a table of rates,
// buffer indices and modes.
class DriverSettingsDialog : public DriverSettingsFixture
{
};

TEST_F(DriverSettingsDialog, WithoutAUnitTheDialogSaysSoAndEnds)
{
    // The answer is queued before DoModal, because the box appears while the dialog is starting.
    Platform::HostScriptAnswer("MessageBox", IDOK);
    CDrvPropDlg& dialog = NewDialog();
    // With no unit, the dialog ends as IDCANCEL with no timer running and no window left.
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(MessageBoxes(), std::vector<std::u16string>{StringOf(IDS_CONNECT_DEVICE)});
    EXPECT_EQ(dialog.timerId, 0u);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

TEST_F(DriverSettingsDialog, OpeningReadsTheBlockIntoTheControls)
{
    Plug();
    UnitSettingsBlock block = KernelSettings();
    block.bufSize2 = 3;
    block.asioLL2 = 0;
    block.fsSyncOff = 1;
    block.asioMonitor = 7; // any nonzero value ticks the box
    // use2ch 0 leaves the multichannel box ticked, so the box shows the inverse of the field.
    block.use2ch = 0;
    WriteKernelSettings(block);

    ASSERT_TRUE(Open());
    EXPECT_EQ(Platform::HostWindowText(Dialog().m_hWnd), u"TALO-STATION Driver Settings");
    // The slider position is bufSize2, and its range ends at 9, giving ten indices.
    EXPECT_EQ(SendMessageW(Item(IDC_BUFFER_SLIDER), TBM_GETPOS, 0, 0), 3);
    EXPECT_EQ(SendMessageW(Item(IDC_BUFFER_SLIDER), TBM_GETRANGEMAX, 0, 0), 9);
    EXPECT_FALSE(Checked(IDC_LOW_LATENCY));
    EXPECT_FALSE(Checked(IDC_MATCH_ASIO_RATE));
    EXPECT_TRUE(Checked(IDC_ASIO_DIRECT_MONITOR));
    EXPECT_TRUE(Checked(IDC_MULTICHANNEL_WDM));
    EXPECT_FALSE(Enabled(IDC_APPLY));
    EXPECT_FALSE(Enabled(IDC_SHOW_README)) << "no README installed";
    EXPECT_EQ(Text(IDCANCEL), u"Revert");
    EXPECT_EQ(Text(IDOK), u"Close");
    EXPECT_EQ(Text(IDC_CLOCK_STATE), u"INTERNAL");
    // Opening puts the block it read into both the applied copy and the working copy.
    EXPECT_EQ(memcmp(&Dialog().appliedSettings, &Dialog().workingSettings, sizeof(UnitSettingsBlock)), 0);
    // The poll timer runs while the dialog is open.
    EXPECT_EQ(Dialog().timerId, kDrvPropTimer);
    // Normal mode, index 3 at the unit's 44100 Hz: class 0 of the table.
    EXPECT_EQ(Text(IDC_BUFFER_SIZE), u"   96 samples ( 44100 Hz)");
}

TEST_F(DriverSettingsDialog, UnitsOneAndThreeAreListedAndTheFirstIsChosen)
{
    Plug();
    int second = Plug();
    Plug();
    // Unit 2 is removed, so the list must skip it.
    Unplug(second);
    Run(50);
    ASSERT_TRUE(Open());
    using ItemList = std::vector<std::pair<std::u16string, DWORD_PTR>>;
    // Item data is the zero-based unit index. The first unit's name carries no number; the others
    // carry their one-based number in brackets.
    EXPECT_EQ(Items(IDC_UNIT_LIST), (ItemList{{u"TALO-STATION", 0}, {u"TALO-STATION(3)", 2}}));
    EXPECT_EQ(Dialog().selectedUnit, 0);
    EXPECT_EQ(SendMessageW(Item(IDC_UNIT_LIST), CB_GETCURSEL, 0, 0), 0);

    // Choosing unit 3 asks it; its rates are the list's.
    Choose(IDC_UNIT_LIST, 1);
    EXPECT_EQ(Dialog().selectedUnit, 2);
    // rateUnit records which unit the rate list was filled from.
    EXPECT_EQ(Dialog().rateList.rateUnit, 2);
}

TEST_F(DriverSettingsDialog, OnlyUnitFourGivesTheLabelItsReportedRate)
{
    for (int i = 0; i < 4; ++i) {
        Plug();
    }
    // Indices 0 to 2 go, leaving only the fourth unit.
    for (int i = 0; i < 3; ++i) {
        Unplug(i);
    }
    Run(50);
    ASSERT_TRUE(Open());
    using ItemList = std::vector<std::pair<std::u16string, DWORD_PTR>>;
    EXPECT_EQ(Items(IDC_UNIT_LIST), (ItemList{{u"TALO-STATION(4)", 3}}));
    EXPECT_EQ(Dialog().selectedUnit, 3);
    // No ASIO session: the unit's reported rate, low-latency index 5 at 44100 Hz.
    EXPECT_EQ(Text(IDC_BUFFER_SIZE), u"  256 samples ( 44100 Hz)");
}

TEST_F(DriverSettingsDialog, RateListHoldsTheRatesTheUnitOffersWithTheCurrentOneChosen)
{
    Plug();
    ASSERT_TRUE(Open());
    std::vector<std::pair<std::u16string, DWORD_PTR>> items = Items(IDC_RATE_LIST);
    std::vector<std::pair<std::u16string, DWORD_PTR>> expected;
    // The expected list comes from asking the unit, for each rate of DialogRateList in order,
    // whether it can run it; only rateFlag 1 counts.
    for (ULONG rate : DialogRateList) {
        RateRequest request = {0, rate, 0};
        if (UnitIoctl(paths_[0].devicePath, IOCTL_CLOCK_CAN_RATE, &request, sizeof(request)) &&
            request.rateFlag == 1) {
            CString text;
            // The same %6d format as the dialog's items, so 44100 becomes " 44100 Hz".
            text.Format(L"%6d Hz", static_cast<int>(rate));
            expected.emplace_back(reinterpret_cast<const char16_t*>(static_cast<LPCWSTR>(text)), rate);
        }
    }
    EXPECT_EQ(items, expected);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front(), (std::pair<std::u16string, DWORD_PTR>{u" 44100 Hz", 44100}));
    int chosen = static_cast<int>(SendMessageW(Item(IDC_RATE_LIST), CB_GETCURSEL, 0, 0));
    ASSERT_GE(chosen, 0);
    // The chosen item is the unit's current rate, 44100 Hz.
    EXPECT_EQ(items[static_cast<size_t>(chosen)].second, 44100u);
}

TEST_F(DriverSettingsDialog, ChoosingARateSetsItAtOnceAndThePollFollows)
{
    Plug();
    ASSERT_TRUE(Open());
    std::vector<std::pair<std::u16string, DWORD_PTR>> items = Items(IDC_RATE_LIST);
    int at48k = -1;
    // The position of 48000 Hz in the list, whatever rates come before it.
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].second == 48000) {
            at48k = static_cast<int>(i);
        }
    }
    ASSERT_GE(at48k, 0);
    // The poll stops while the list is dropped down and starts again when it closes.
    SendMessageW(Dialog().m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_RATE_LIST, CBN_DROPDOWN),
                 reinterpret_cast<LPARAM>(Item(IDC_RATE_LIST)));
    EXPECT_EQ(Dialog().timerId, 0u);
    // Choosing a rate sets it on the unit at once, with no Apply.
    Choose(IDC_RATE_LIST, at48k);
    SendMessageW(Dialog().m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_RATE_LIST, CBN_CLOSEUP),
                 reinterpret_cast<LPARAM>(Item(IDC_RATE_LIST)));
    EXPECT_EQ(Dialog().timerId, kDrvPropTimer);
    // Run lets the unit change rate and lets the restarted poll read it.
    Run(500);
    EXPECT_EQ(UnitGetRate(&paths_[0]), 48000);
    EXPECT_EQ(Dialog().clockStatus.currentRate, 48000u);
    // The label follows the new rate read by the poll.
    EXPECT_EQ(Text(IDC_BUFFER_SIZE), u"  256 samples ( 48000 Hz)");
    // The rate is no part of the block: nothing to apply.
    EXPECT_FALSE(Enabled(IDC_APPLY));
}

TEST_F(DriverSettingsDialog, ClockTextFollowsTheUnitsClock)
{
    int unit = Plug();
    ASSERT_TRUE(Open());
    struct Case
    {
        bool external;
        bool locked;
        const char16_t* text; // null: "EXTERNAL (%6d Hz)" with the reported rate
    };
    const Case cases[] = {
        {true, false, u"EXTERNAL (Unlock)"}, {true, true, nullptr}, {false, false, u"INTERNAL"}};
    for (const Case& c : cases) {
        machine_.ExternalClock(unit, c.external, c.locked);
        // The driver learns it from the unit's next status report; the dialog at its next poll.
        ClockStatusBlock status = {};
        // Up to 30 rounds of Run(100) wait for the driver's clock status to match the case before
        // the dialog is checked.
        for (int wait = 0; wait < 30; ++wait) {
            Run(100);
            ASSERT_TRUE(UnitGetClockStatus(&paths_[0], &status));
            if ((status.statusByte6 != 0) == c.external && (status.statusByte7 != 0) == c.locked) {
                break;
            }
        }
        // A further Run, so the dialog's next poll writes the text.
        Run(400);
        std::u16string expected = c.text ? c.text : u"";
        if (c.text == nullptr) {
            CString text;
            // The locked external text shows the rate the driver reports, in the same %6d format.
            text.Format(L"EXTERNAL (%6d Hz)", static_cast<int>(status.reportedRate));
            expected = reinterpret_cast<const char16_t*>(static_cast<LPCWSTR>(text));
        }
        EXPECT_EQ(Text(IDC_CLOCK_STATE), expected) << c.external << c.locked;
    }
}

TEST_F(DriverSettingsDialog, UnitsThatGoAreReplacedAndWithNoneTheListsAreDisabled)
{
    int first = Plug();
    int second = Plug();
    ASSERT_TRUE(Open());
    ASSERT_EQ(Dialog().selectedUnit, 0);
    Unplug(first);
    // Run long enough for the poll to notice the loss and move to another unit.
    Run(1000);
    EXPECT_EQ(Dialog().selectedUnit, 1) << "the lowest present unit";
    EXPECT_TRUE(Enabled(IDC_RATE_LIST));
    Unplug(second);
    Run(1000);
    // With no unit left, the selection is -1 and the unit controls are disabled with placeholder
    // text.
    EXPECT_EQ(Dialog().selectedUnit, -1);
    EXPECT_FALSE(Enabled(IDC_UNIT_LIST));
    EXPECT_FALSE(Enabled(IDC_RATE_LIST));
    EXPECT_FALSE(Enabled(IDC_CLOCK_STATE));
    EXPECT_EQ(Text(IDC_CLOCK_STATE), u"---");
    EXPECT_EQ(Text(IDC_BUFFER_SIZE), u"--- samples (--- Hz)");
    // The settings controls stay usable.
    EXPECT_TRUE(Enabled(IDC_BUFFER_SLIDER));
    EXPECT_TRUE(Enabled(IDC_LOW_LATENCY));
}

TEST_F(DriverSettingsDialog, SliderAndLowLatencyShapeTheLabelAndTheRows)
{
    Plug();
    ASSERT_TRUE(Open());
    struct Case
    {
        int position;
        bool lowLatency;
        const char16_t* label;
        size_t realTime;
        size_t stability;
    };
    // Each case gives the label, the real-time row and the stability row. The rows are runs of O:
    // 10 and 1 at index 0, 5 and 6 at index 5, and 1 and 10 at index 9.
    const Case cases[] = {
        {0, true, u"   32 samples ( 44100 Hz)", 10, 1},  {5, true, u"  256 samples ( 44100 Hz)", 5, 6},
        {9, true, u" 2048 samples ( 44100 Hz)", 1, 10},  {0, false, u"   48 samples ( 44100 Hz)", 10, 1},
        {9, false, u" 2048 samples ( 44100 Hz)", 1, 10},
    };
    for (const Case& c : cases) {
        if (Checked(IDC_LOW_LATENCY) != c.lowLatency) {
            Click(IDC_LOW_LATENCY);
        }
        MoveSlider(c.position);
        // The slider and the mode box change the working block at once.
        EXPECT_EQ(Dialog().workingSettings.bufSize2, static_cast<uint32_t>(c.position));
        EXPECT_EQ(Dialog().workingSettings.asioLL2, c.lowLatency ? 1u : 0u);
        EXPECT_EQ(Text(IDC_BUFFER_SIZE), c.label) << c.position << c.lowLatency;
        EXPECT_EQ(Text(IDC_REALTIME_ROW), std::u16string(c.realTime, u'O'));
        EXPECT_EQ(Text(IDC_STABILITY_ROW), std::u16string(c.stability, u'O'));
        EXPECT_TRUE(Enabled(IDC_APPLY));
    }
    // Only the slider and the low-latency box write the block at once; the others on Apply.
    Click(IDC_MATCH_ASIO_RATE);
    // fsSyncOff stays 0 in the working block until Apply.
    EXPECT_EQ(Dialog().workingSettings.fsSyncOff, 0u);
}

TEST(DriverSettingsBufferSize, SamplesFollowTheTablesOrThe34MsRule)
{
    struct Case
    {
        ULONG rate;
        ULONG index;
        BOOL lowLatency;
        ULONG samples;
    };
    // The cases cover table rates in both modes, rates between and beyond the table rates (22050,
    // 48001, 400000), and the largest ULONG. In low-latency mode, 32000 Hz gives 112 at both ends
    // of the slider.
    const Case cases[] = {
        {44100, 0, TRUE, 32},      {44100, 5, TRUE, 256},
        {32000, 0, TRUE, 112},     {32000, 9, TRUE, 112},
        {192000, 9, TRUE, 8192},   {384000, 0, TRUE, 256},
        {32000, 0, FALSE, 48},     {32000, 9, FALSE, 2048},
        {48000, 5, FALSE, 256},    {48001, 5, FALSE, 512},
        {96000, 9, FALSE, 4096},   {192000, 0, FALSE, 192},
        {384000, 9, FALSE, 16384}, {400000, 5, FALSE, 1360},
        {22050, 3, TRUE, 80},      {4294967295u, 0, FALSE, 14602896},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CDrvPropDlg::BufferSamples(c.rate, c.index, c.lowLatency), c.samples)
            << c.rate << " " << c.index << " " << c.lowLatency;
    }
}

TEST_F(DriverSettingsDialog, TickLabelsSitOnTheirTicksAndElevenIsHidden)
{
    Plug();
    ASSERT_TRUE(Open());
    HWND slider = Item(IDC_BUFFER_SLIDER);
    // The centre of a label, in screen coordinates.
    auto centreX = [&](int id) {
        RECT r;
        GetWindowRect(Item(id), &r);
        return (r.left + r.right) / 2;
    };
    // TBM_GETTICPOS gives the tick's client x, which is converted to screen coordinates to compare
    // with the labels.
    auto tickX = [&](int tick) {
        POINT p = {static_cast<LONG>(SendMessageW(slider, TBM_GETTICPOS, static_cast<WPARAM>(tick), 0)), 0};
        ClientToScreen(slider, &p);
        return p.x;
    };
    // Labels 1 to 10 must sit within one pixel of ticks 0 to 9.
    for (int k = 0; k <= 9; ++k) {
        EXPECT_LE(std::abs(centreX(IDC_TICK_1 + k) - tickX(k)), 1) << "label " << k + 1;
        EXPECT_TRUE(IsWindowVisible(Item(IDC_TICK_1 + k)));
    }
    // The eleventh label is hidden, and the mark sits on tick 5.
    EXPECT_FALSE(IsWindowVisible(Item(IDC_TICK_11)));
    EXPECT_LE(std::abs(centreX(IDC_TICK_MARK) - tickX(5)), 1);
    EXPECT_EQ(SendMessageW(slider, TBM_GETNUMTICS, 0, 0), 12) << "ten ticks set and the two ends";
}

TEST_F(DriverSettingsDialog, TheRateOfARunningAsioSessionWinsOverTheUnitsRate)
{
    Plug();
    ASSERT_TRUE(Open());
    ASSERT_EQ(Text(IDC_BUFFER_SIZE), u"  256 samples ( 44100 Hz)");
    // A session at 96000 Hz (as the ASIO driver publishes it) while the unit reports 44100 Hz.
    SessionInfoBlock info = {};
    info.unitCount = 1;
    info.sampleRate = 96000;
    // The session block goes to the unit through the ASIO ioctl, and the dialog's poll then reads
    // it.
    ASSERT_TRUE(UnitIoctl(paths_[0].devicePath, IOCTL_ASIO_SET_SESSION_INFO, &info, sizeof(info)));
    Run(400);
    // Index 5 at the session's 96000 Hz gives 512 samples.
    EXPECT_EQ(Text(IDC_BUFFER_SIZE), u"  512 samples ( 96000 Hz)");
    // The session gone (unit count 0): the unit's rate again.
    info.unitCount = 0;
    ASSERT_TRUE(UnitIoctl(paths_[0].devicePath, IOCTL_ASIO_SET_SESSION_INFO, &info, sizeof(info)));
    Run(400);
    EXPECT_EQ(Text(IDC_BUFFER_SIZE), u"  256 samples ( 44100 Hz)");
}

TEST_F(DriverSettingsDialog, TheWheelChangesNeitherTheSliderNorTheLists)
{
    Plug();
    Plug();
    INT_PTR result = 0;
    // Distinct start values, so a sample that was never taken cannot pass by chance.
    int sliderAfter = -1, rateAfter = -2, unitAfter = -2, rateBefore = -3;
    CDrvPropDlg& dialog = NewDialog();
    ModalScript script(
        {{50,
          [&] {
              rateBefore = static_cast<int>(SendMessageW(Item(IDC_RATE_LIST), CB_GETCURSEL, 0, 0));
              // Two wheel notches down on each control while it has focus.
              for (int id : {IDC_BUFFER_SLIDER, IDC_RATE_LIST, IDC_UNIT_LIST}) {
                  SetFocus(Item(id));
                  Platform::HostWheel(Platform::HostCentreOf(Item(id)), -120);
                  Platform::HostWheel(Platform::HostCentreOf(Item(id)), -120);
              }
          }},
         {400, [&] {
              sliderAfter = static_cast<int>(SendMessageW(Item(IDC_BUFFER_SLIDER), TBM_GETPOS, 0, 0));
              rateAfter = static_cast<int>(SendMessageW(Item(IDC_RATE_LIST), CB_GETCURSEL, 0, 0));
              unitAfter = static_cast<int>(SendMessageW(Item(IDC_UNIT_LIST), CB_GETCURSEL, 0, 0));
              // Enter closes the dialog as IDOK, and no box is expected.
              Platform::HostKey(VK_RETURN, true);
              Platform::HostKey(VK_RETURN, false);
          }}});
    result = script.Play([&] { return dialog.DoModal(); });
    EXPECT_EQ(result, IDOK);
    // Both steps ran, so the dialog stayed open until Enter.
    EXPECT_EQ(script.Played(), 2u);
    // The slider is still at the read index 5.
    EXPECT_EQ(sliderAfter, 5);
    EXPECT_EQ(rateAfter, rateBefore);
    EXPECT_EQ(unitAfter, 0);
    EXPECT_EQ(dialog.selectedUnit, 0);
    EXPECT_TRUE(MessageBoxes().empty()) << "nothing changed and nothing pending: Close asks nothing";
}

} // namespace
} // namespace PanelTest
