// The driver settings dialog's writing side against the kernel driver: Apply with the block the
// controls make and the driver's answers, Revert and the Escape key, Default, Close with its
// prompt, the offsets clamped in low-latency mode, and the 192 kHz warning dialog's profile value.
#include "DriverSettingsSupport.h"

#include "DrvProp3/DrvWarnDlg.h"
#include "DrvProp3/Profile.h"

namespace PanelTest {
namespace {

// Tests the dialog's writing side against the simulated driver. Each test plugs units, opens the
// dialog, drives its controls with MoveSlider and Click, and then compares three things with what
// should follow: the driver's block from KernelSettings, its pending bits from KernelPending, and
// the message boxes shown. Modal cases run DoModal under a ModalScript, whose timed steps act on
// the dialog while its loop runs. Any scripted MessageBox answer is queued before the click that
// raises the box. The pure helpers CombineResult and ClampOffsets are checked from tables, and so
// is the warning dialog's profile value, against the real HKEY_CURRENT_USER profile key.
class DriverSettingsApply : public DriverSettingsFixture
{
protected:
    // The block a freshly loaded driver holds, in normal mode (as the tests of streaming use it).
    UnitSettingsBlock Start(int units = 1)
    {
        // One Plug per unit asked for; the default of one unit serves most tests.
        for (int i = 0; i < units; ++i) {
            Plug();
        }
        // Read back after plugging, so callers hold the block the driver started with and can
        // compare untouched fields after Apply.
        return KernelSettings();
    }
};

TEST_F(DriverSettingsApply, ApplyWritesTheControlsIntoTheBlockOfTheDriver)
{
    // Two units, so the KernelSettings(1) check below shows that Apply reached the second unit as
    // well.
    UnitSettingsBlock before = Start(2);
    ASSERT_TRUE(Open());
    // Slider position 7 is expected to arrive as bufSize2 7.
    MoveSlider(7);
    Click(IDC_MATCH_ASIO_RATE);     // unticked: fsSyncOff 1
    Click(IDC_ASIO_DIRECT_MONITOR); // ticked: asioMonitor 1
    Click(IDC_LOW_LATENCY);         // unticked: normal mode
    // The control changes are expected to have enabled Apply before it is clicked.
    ASSERT_TRUE(Enabled(IDC_APPLY));
    Click(IDC_APPLY);
    EXPECT_TRUE(MessageBoxes().empty()) << "nothing streams: the settings took effect";
    // After an Apply that took effect, the button is disabled again and focus moves to Close
    // (IDOK).
    EXPECT_FALSE(Enabled(IDC_APPLY));
    EXPECT_EQ(GetFocus(), Item(IDOK));

    UnitSettingsBlock after = KernelSettings();
    EXPECT_EQ(after.bufSize2, 7u);
    EXPECT_EQ(after.fsSyncOff, 1u);
    EXPECT_EQ(after.asioMonitor, 1u);
    EXPECT_EQ(after.asioLL2, 0u);
    EXPECT_EQ(after.midiInLite, 0u) << "MidiInLiteTable at index 7";
    // Fields the dialog does not edit go back as they were read.
    EXPECT_EQ(after.asio32BitSamples, before.asio32BitSamples);
    EXPECT_EQ(after.offsetAOn, before.offsetAOn);
    EXPECT_EQ(after.offsetBOn, before.offsetBOn);
    EXPECT_EQ(after.use2ch, before.use2ch);
    EXPECT_EQ(after.restartValue, before.restartValue);
    // Index 1 is the second unit, which received the same buffer index.
    EXPECT_EQ(KernelSettings(1).bufSize2, 7u);
    // No pending bits: the driver needs neither a wait nor a restart for this change.
    EXPECT_EQ(KernelPending(), 0u);
    // The applied copy now equals the working copy byte for byte, so a following Close has no
    // change to ask about.
    EXPECT_EQ(memcmp(&Dialog().appliedSettings, &Dialog().workingSettings, sizeof(UnitSettingsBlock)), 0);
}

TEST_F(DriverSettingsApply, ApplyReachesEveryPresentUnit)
{
    // Units 1 and 3: each unit that gets the block re-selects its MIDI alternate for midiInLite.
    int first = Plug();
    // The middle unit is removed, and Run lets the machine settle the removal before the dialog
    // opens.
    int gone = Plug();
    int third = Plug();
    Unplug(gone);
    Run(50);
    ASSERT_EQ(KernelSettings().midiInLite, 0u);
    ASSERT_EQ(machine_.MidiAlternate(first), 0);
    ASSERT_EQ(machine_.MidiAlternate(third), 0);
    ASSERT_TRUE(Open());
    MoveSlider(2); // low-latency index 2: midiInLite 1
    Click(IDC_APPLY);
    // Run gives each present unit time to take the block and switch its MIDI alternate before the
    // checks.
    Run(100);
    EXPECT_EQ(KernelSettings().midiInLite, 1u);
    EXPECT_EQ(machine_.MidiAlternate(first), 1);
    EXPECT_EQ(machine_.MidiAlternate(third), 1);
}

TEST_F(DriverSettingsApply, MidiInLiteComesFromTheTableOfTheMode)
{
    Start();
    ASSERT_TRUE(Open());
    struct Case
    {
        int position;
        bool lowLatency;
        uint32_t midiInLite;
    };
    // Low-latency positions 0 and 4 give midiInLite 1 and position 5 gives 0; in normal mode
    // position 4 gives 1 and position 9 gives 0.
    const Case cases[] = {{0, true, 1}, {4, true, 1}, {5, true, 0}, {4, false, 1}, {9, false, 0}};
    for (const Case& c : cases) {
        // The box toggles, so it is clicked only when its state differs from the case.
        if (Checked(IDC_LOW_LATENCY) != c.lowLatency) {
            Click(IDC_LOW_LATENCY);
        }
        MoveSlider(c.position);
        Click(IDC_APPLY);
        EXPECT_EQ(KernelSettings().midiInLite, c.midiInLite) << c.position << c.lowLatency;
    }
}

TEST_F(DriverSettingsApply, TheMultichannelSwitchNeedsARestart)
{
    Start();
    ASSERT_TRUE(Open());
    // The hidden box: use2ch is compared only, so the driver answers that a restart is needed.
    SendMessageW(Item(IDC_MULTICHANNEL_WDM), BM_CLICK, 0, 0);
    // The power-cycle box is answered in advance, or its modal loop would hold the Apply click.
    Platform::HostScriptAnswer("MessageBox", IDOK);
    Click(IDC_APPLY);
    EXPECT_EQ(MessageBoxes(), std::vector<std::u16string>{StringOf(IDS_POWER_CYCLE)});
    // The driver still reads use2ch 0, and its pending word carries the restart bit.
    EXPECT_EQ(KernelSettings().use2ch, 0u);
    EXPECT_EQ(KernelPending() & kSettingsPendingRestart, kSettingsPendingRestart);
}

TEST(DriverSettingsResults, AnswersCombineRestartOverWaitOverNothing)
{
    struct Case
    {
        std::vector<ULONG> answers;
        ULONG combined;
    };
    // Answers fold from 0. A 2 (restart) wins over any 1 (wait). A 3 also combines to 2, whether
    // it comes first or second ({1,3} and {3,1}). A 0 changes nothing, so {0,1} gives 1 and
    // {0,2,1} gives 2.
    const Case cases[] = {{{1, 3}, 2}, {{3, 1}, 2}, {{1, 1}, 1},   {{0, 1}, 1},
                          {{0, 0}, 0}, {{2}, 2},    {{0, 2, 1}, 2}};
    for (const Case& c : cases) {
        ULONG combined = 0;
        for (ULONG answer : c.answers) {
            combined = CDrvPropDlg::CombineResult(combined, answer);
        }
        EXPECT_EQ(combined, c.combined) << c.answers.size();
    }
}

TEST(DriverSettingsOffsets, LowLatencyOffsetsAreClampedToSeventyOrCleared)
{
    struct Case
    {
        uint32_t on;
        int32_t value;
        int32_t clamped;
    };
    // With the switch on, values beyond ±70 become ±70: 90 gives 70, and INT32_MIN gives -70.
    // Values inside the range, such as -12, stay as they are. With the switch off, the offset is
    // cleared (50 gives 0).
    const Case cases[] = {{1, 90, 70},   {1, -90, -70}, {1, 70, 70},
                          {1, -12, -12}, {0, 50, 0},    {1, INT32_MIN, -70}};
    for (const Case& c : cases) {
        // The same results are expected at every buffer index, including 40, which lies past the
        // slider's range; the clamp does not depend on bufSize2.
        for (uint32_t index : {0u, 5u, 9u, 40u}) {
            UnitSettingsBlock block = DefaultUnitSettings();
            block.bufSize2 = index;
            block.offsetAOn = c.on;
            block.offsetA = c.value;
            block.offsetBOn = c.on;
            block.offsetB = c.value;
            CDrvPropDlg::ClampOffsets(&block);
            EXPECT_EQ(block.offsetA, c.clamped) << c.on << " " << c.value << " " << index;
            EXPECT_EQ(block.offsetB, c.clamped);
            EXPECT_EQ(block.offsetAOn, c.on) << "the switches are never changed";
        }
    }
}

TEST_F(DriverSettingsApply, RevertReturnsToTheLastApplyAndTheDialogStaysOpen)
{
    UnitSettingsBlock read = Start();
    ASSERT_TRUE(Open());
    MoveSlider(2);
    // This Apply makes index 2 the applied state that Revert goes back to.
    Click(IDC_APPLY);
    MoveSlider(8);
    Click(IDC_LOW_LATENCY);
    Click(IDC_ASIO_DIRECT_MONITOR);
    // Index 8 in the other mode reads 1024 samples at 44100 Hz before the revert.
    ASSERT_EQ(Text(IDC_BUFFER_SIZE), u" 1024 samples ( 44100 Hz)");
    // IDCANCEL is labelled Revert: it restores the applied block and leaves the dialog open.
    Click(IDCANCEL);
    EXPECT_TRUE(IsWindowVisible(Dialog().m_hWnd));
    EXPECT_EQ(SendMessageW(Item(IDC_BUFFER_SLIDER), TBM_GETPOS, 0, 0), 2);
    // The Apply at index 2 did not touch the mode, so the box returns to the mode read from the
    // driver.
    EXPECT_EQ(Checked(IDC_LOW_LATENCY), read.asioLL2 == 1);
    EXPECT_FALSE(Checked(IDC_ASIO_DIRECT_MONITOR));
    EXPECT_EQ(Text(IDC_BUFFER_SIZE), u"   64 samples ( 44100 Hz)");
    EXPECT_FALSE(Enabled(IDC_APPLY));
    EXPECT_EQ(Dialog().workingSettings.bufSize2, 2u);
}

TEST_F(DriverSettingsApply, EscapeRevertsAndNeverCloses)
{
    Start();
    // NewDialog builds the dialog without running it; DoModal below runs it while the script acts
    // inside its loop.
    CDrvPropDlg& dialog = NewDialog();
    int afterEscape = -1;
    bool openAfterEscape = false;
    // At step 50 the slider moves to 9. At step 100 Escape is pressed with the slider focused. At
    // step 200 the state is sampled and the dialog is closed with IDOK.
    ModalScript script({{50, [&] { MoveSlider(9); }},
                        {100,
                         [&] {
                             SetFocus(Item(IDC_BUFFER_SLIDER));
                             Platform::HostKey(VK_ESCAPE, true);
                             Platform::HostKey(VK_ESCAPE, false);
                         }},
                        {200, [&] {
                             afterEscape =
                                 static_cast<int>(SendMessageW(Item(IDC_BUFFER_SLIDER), TBM_GETPOS, 0, 0));
                             openAfterEscape = IsWindowVisible(dialog.m_hWnd) != FALSE;
                             SendMessageW(dialog.m_hWnd, WM_COMMAND, IDOK, 0);
                         }}});
    EXPECT_EQ(script.Play([&] { return dialog.DoModal(); }), IDOK);
    // Escape reverted to the read index 5 instead of closing, so Close had nothing to ask about
    // and the driver kept index 5.
    EXPECT_EQ(afterEscape, 5);
    EXPECT_TRUE(openAfterEscape);
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(KernelSettings().bufSize2, 5u);
}

TEST_F(DriverSettingsApply, DefaultPromptsAtCloseOnlyWhenItChangedACompareField)
{
    struct Case
    {
        const char* name;
        std::function<void(UnitSettingsBlock&)> start;
        bool prompt;
    };
    // Each case starts the driver from the defaults with one field changed. Close should prompt
    // only when Default changed a field that Close compares, and asio32BitSamples is not one of
    // those fields.
    const Case cases[] = {
        {"defaults already", [](UnitSettingsBlock&) {}, false},
        {"another buffer size", [](UnitSettingsBlock& b) { b.bufSize2 = 2; }, true},
        {"normal mode", [](UnitSettingsBlock& b) { b.asioLL2 = 0; }, true},
        {"direct monitor on", [](UnitSettingsBlock& b) { b.asioMonitor = 1; }, true},
        {"32-bit samples off (not compared)", [](UnitSettingsBlock& b) { b.asio32BitSamples = 0; }, false},
    };
    UnitSettingsBlock defaults = Start();
    for (const Case& c : cases) {
        UnitSettingsBlock start = defaults;
        c.start(start);
        // Written before Open, so the dialog reads the varied block as its applied state.
        WriteKernelSettings(start);
        ASSERT_TRUE(Open()) << c.name;
        // Default rewrites only the working block, to the values checked below.
        Click(IDC_DEFAULT);
        EXPECT_TRUE(Enabled(IDC_APPLY));
        EXPECT_EQ(Dialog().workingSettings.bufSize2, 5u);
        EXPECT_EQ(Dialog().workingSettings.asioLL2, 1u);
        EXPECT_EQ(Dialog().workingSettings.fsSyncOff, 0u);
        EXPECT_EQ(Dialog().workingSettings.asioMonitor, 0u);
        EXPECT_EQ(Dialog().workingSettings.use2ch, 1u);
        EXPECT_EQ(Dialog().workingSettings.asio32BitSamples, start.asio32BitSamples) << "never changed";
        EXPECT_EQ(KernelSettings().bufSize2, start.bufSize2) << "Default sends nothing";
        if (c.prompt) {
            // No is queued only for the cases where Close is expected to ask.
            Platform::HostScriptAnswer("MessageBox", IDNO);
        }
        Click(IDOK);
        // Close ends the dialog whether or not it asked.
        EXPECT_FALSE(IsWindow(Dialog().m_hWnd) && IsWindowVisible(Dialog().m_hWnd)) << c.name;
        std::vector<std::u16string> expected;
        if (c.prompt) {
            expected.push_back(StringOf(IDS_CONFIRM_APPLY));
        }
        EXPECT_EQ(MessageBoxes(), expected) << c.name;
        // No: nothing was sent.
        EXPECT_EQ(KernelSettings().bufSize2, start.bufSize2) << c.name;
        EXPECT_EQ(KernelSettings().asioLL2, start.asioLL2) << c.name;
        // The window is destroyed, so the next case's Open makes a new one.
        Dialog().DestroyWindow();
    }
}

TEST_F(DriverSettingsApply, CloseAfterAChangeAppliesOnYes)
{
    Start();
    CDrvPropDlg& dialog = NewDialog();
    // Yes is queued before DoModal, so the confirm box raised by Close applies the change.
    Platform::HostScriptAnswer("MessageBox", IDYES);
    ModalScript script({{50, [&] { MoveSlider(3); }}, {100, [&] { Click(IDOK); }}});
    EXPECT_EQ(script.Play([&] { return dialog.DoModal(); }), IDOK);
    EXPECT_EQ(MessageBoxes(), std::vector<std::u16string>{StringOf(IDS_CONFIRM_APPLY)});
    // Yes sent the block, and index 3 reached the driver.
    EXPECT_EQ(KernelSettings().bufSize2, 3u);
}

TEST_F(DriverSettingsApply, AnOffsetAboveSeventyReadInLowLatencyModeMakesCloseAsk)
{
    UnitSettingsBlock block = Start();
    // The driver holds low-latency mode with offset A switched on at 90, above the clamp.
    block.asioLL2 = 1;
    block.offsetAOn = 1;
    block.offsetA = 90;
    WriteKernelSettings(block);
    ASSERT_TRUE(Open());
    // Opening clamps only the working copy; it now differs from the applied 90, so Close sees a
    // change.
    EXPECT_EQ(Dialog().workingSettings.offsetA, 70);
    EXPECT_EQ(Dialog().appliedSettings.offsetA, 90);
    Platform::HostScriptAnswer("MessageBox", IDNO);
    Click(IDOK);
    EXPECT_EQ(MessageBoxes(), std::vector<std::u16string>{StringOf(IDS_CONFIRM_APPLY)});
    // No sent nothing, so the driver keeps 90.
    EXPECT_EQ(KernelSettings().offsetA, 90);
}

TEST_F(DriverSettingsApply, ApplyWithEveryUnitGoneSaysSoAndEndsTheDialog)
{
    int unit = Plug();
    CDrvPropDlg& dialog = NewDialog();
    ModalScript script({{50,
                         [&] {
                             MoveSlider(1);
                             // The unit is unplugged inside the modal loop after the slider
                             // change, so Apply later finds no unit.
                             Unplug(unit);
                         }},
                        {300, [&] {
                             // OK answers the connect-device box that Apply raises.
                             Platform::HostScriptAnswer("MessageBox", IDOK);
                             Click(IDC_APPLY);
                         }}});
    // The dialog ends as IDCANCEL with its poll timer stopped.
    EXPECT_EQ(script.Play([&] { return dialog.DoModal(); }), IDCANCEL);
    EXPECT_EQ(MessageBoxes(), std::vector<std::u16string>{StringOf(IDS_CONNECT_DEVICE)});
    EXPECT_EQ(dialog.timerId, 0u);
}

// ---- The 192 kHz warning ----

class WarningApp : public CWinApp
{
public:
    // The application name is the profile's subkey under the registry key set in SetUp.
    WarningApp() : CWinApp(L"TALO-STATION Control Panel") {}
};

class RateWarning : public DriverSettingsFixture
{
protected:
    void SetUp() override
    {
        DriverSettingsFixture::SetUp();
        app_.SetRegistryKey(L"Varnel");
    }
    // 99 comes back when the value is absent, so absent can be told apart from 0 and 1.
    UINT Profile() { return app_.GetProfileInt(L"", kProfileShowWarn, 99); }
    WarningApp app_;
};

TEST_F(RateWarning, TheBoxShowsTheProfileValueAndCloseWritesIt)
{
    struct Case
    {
        int stored; // -1: absent
        bool tickBox;
        bool closeWithButton;
        UINT written; // 99: unchanged (absent stays absent)
        bool tickedAtOpening;
    };
    // The box opens ticked only when 0 is stored. The OK button writes 0 when the box is ticked
    // and 1 when it is not. Escape writes nothing, so an absent value stays absent.
    const Case cases[] = {
        {-1, false, true, 1, false}, {0, false, true, 1, true},    {1, true, true, 0, false},
        {0, true, false, 0, true},   {-1, true, false, 99, false},
    };
    for (const Case& c : cases) {
        // The value is deleted so the case starts without it; a missing key is simply skipped.
        if (c.stored < 0) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Varnel\\TALO-STATION Control Panel", 0,
                              KEY_WRITE, &key) == ERROR_SUCCESS) {
                RegDeleteValueW(key, kProfileShowWarn);
                RegCloseKey(key);
            }
        } else {
            app_.WriteProfileInt(L"", kProfileShowWarn, c.stored);
        }
        CDrvWarnDlg dialog(&Stage());
        bool ticked = false;
        std::u16string text, title;
        ModalScript script(
            {{20, [&] {
                  // The state at opening is sampled before the box is set for the case.
                  ticked = IsDlgButtonChecked(dialog.m_hWnd, IDC_WARNING_HIDE) == BST_CHECKED;
                  text = Platform::HostWindowText(::GetDlgItem(dialog.m_hWnd, IDC_WARNING_TEXT));
                  title = Platform::HostWindowText(dialog.m_hWnd);
                  CheckDlgButton(dialog.m_hWnd, IDC_WARNING_HIDE, c.tickBox ? BST_CHECKED : BST_UNCHECKED);
                  if (c.closeWithButton) {
                      // The OK button is pressed by a host click at its centre.
                      Platform::HostClick(Platform::HostCentreOf(::GetDlgItem(dialog.m_hWnd, IDOK)));
                  } else {
                      // Escape with focus on the box is expected to close the dialog as IDCANCEL.
                      SetFocus(::GetDlgItem(dialog.m_hWnd, IDC_WARNING_HIDE));
                      Platform::HostKey(VK_ESCAPE, true);
                      Platform::HostKey(VK_ESCAPE, false);
                  }
              }}});
        INT_PTR result = script.Play([&] { return dialog.DoModal(); });
        EXPECT_EQ(result, c.closeWithButton ? IDOK : IDCANCEL);
        EXPECT_EQ(ticked, c.tickedAtOpening) << c.stored;
        // 99 in the table means "unchanged": the stored value, or 99 again when nothing was
        // stored.
        UINT expected = c.written == 99 ? (c.stored < 0 ? 99u : static_cast<UINT>(c.stored)) : c.written;
        EXPECT_EQ(Profile(), expected) << c.stored << c.tickBox << c.closeWithButton;
        EXPECT_EQ(title, StringOf(IDS_WARNING_TITLE));
        // Only a fragment of the warning text is checked.
        EXPECT_NE(text.find(u"2-in/2-out"), std::u16string::npos);
    }
}

} // namespace
} // namespace PanelTest
