// Dialogs from in-memory templates: controls at the pixels their dialog units give with the
// MS Shell Dlg 8 base units (6 x 13), the dialog's keyboard interface, and modal dialogs.
#include "WindowTestSupport.h"

using namespace WindowTests;

namespace {

std::vector<std::pair<WORD, WORD>> commands; // (id, code)
bool endOnButtons = true;

INT_PTR CALLBACK TestDialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        return TRUE;
    case WM_COMMAND:
        commands.emplace_back(LOWORD(wParam), HIWORD(wParam));
        if (endOnButtons && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
            EndDialog(dialog, LOWORD(wParam));
        }
        return TRUE;
    default:
        return FALSE;
    }
}

class Dialogs : public WindowTest
{
protected:
    void SetUp() override
    {
        commands.clear();
        endOnButtons = true;
        owner = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {50, 50, 850, 750});
    }
    // Part of the driver settings dialog's layout.
    TemplateBuilder Settings()
    {
        TemplateBuilder t(DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 228, 316, u"Settings");
        t.Item(0x0082, SS_RIGHT, 17, 79, 30, 8, 1044, u"Low")
            .Item(0x0080, BS_AUTOCHECKBOX | WS_TABSTOP, 23, 187, 175, 10, 1004, u"Check")
            .Item(0x0081, ES_CENTER | ES_NUMBER | WS_BORDER | WS_TABSTOP, 100, 100, 40, 12, 1154)
            .Item(0x0080, BS_PUSHBUTTON | WS_TABSTOP, 12, 257, 54, 14, 1047, u"Default")
            .Item(0x0080, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 162, 257, 54, 14, 1043, u"Apply")
            .Item(0x0080, BS_PUSHBUTTON | WS_TABSTOP, 102, 257, 54, 14, IDCANCEL, u"Revert")
            .Item(0x0080, BS_DEFPUSHBUTTON | WS_TABSTOP, 162, 287, 60, 14, IDOK, u"Close");
        return t;
    }
    RECT InDialog(HWND dialog, int id)
    {
        RECT r;
        GetWindowRect(GetDlgItem(dialog, id), &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }
    HWND owner = nullptr;
};

TEST_F(Dialogs, ControlsLandOnThePixelsOfTheirDialogUnits)
{
    TemplateBuilder t = Settings();
    HWND dialog = CreateDialogIndirectParamW(nullptr, t.Get(), owner, TestDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    RECT client;
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.right, 342);  // 228 * 6 / 4
    EXPECT_EQ(client.bottom, 514); // 316 * 13 / 8 = 513.5, rounded as MulDiv rounds
    struct Case
    {
        int id;
        RECT pixels;
    };
    const Case cases[] = {
        {1044, {26, 128, 71, 141}},   // 17, 79, 30, 8: halves round away from zero
        {1004, {35, 304, 297, 320}},  // 23, 187, 175, 10
        {1047, {18, 418, 99, 440}},   // 12, 257, 54, 14
        {IDOK, {243, 466, 333, 489}}, // 162, 287, 60, 14
    };
    for (const Case& c : cases) {
        RECT r = InDialog(dialog, c.id);
        EXPECT_EQ(r.left, c.pixels.left) << c.id;
        EXPECT_EQ(r.top, c.pixels.top) << c.id;
        EXPECT_EQ(r.right, c.pixels.right) << c.id;
        EXPECT_EQ(r.bottom, c.pixels.bottom) << c.id;
    }
    RECT units{12, 257, 66, 271};
    ASSERT_TRUE(MapDialogRect(dialog, &units));
    EXPECT_EQ(units.left, 18);
    EXPECT_EQ(units.bottom, 440);
    // The dialog sits at its template position in the owner's client area, sized by its frame.
    RECT frame;
    GetWindowRect(dialog, &frame);
    POINT ownerClient{0, 0};
    ClientToScreen(owner, &ownerClient);
    EXPECT_EQ(frame.left, ownerClient.x);
    EXPECT_EQ(frame.right - frame.left, 342 + 2 * GetSystemMetrics(SM_CXDLGFRAME));
    EXPECT_EQ(frame.bottom - frame.top,
              514 + 2 * GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION));
    EXPECT_EQ(Platform::HostWindowText(GetDlgItem(dialog, IDOK)), u"Close");
    DestroyWindow(dialog);
}

TEST_F(Dialogs, TabSkipsDisabledControlsAndWrapsEnterAndEscapeClickTheirButtons)
{
    TemplateBuilder t = Settings();
    endOnButtons = false;
    HWND dialog = CreateDialogIndirectParamW(nullptr, t.Get(), owner, TestDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    Platform::HostPumpMessages();
    // WM_INITDIALOG answered TRUE: the first control that takes Tab has the focus.
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 1004));
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        Platform::HostKeyCombo(VK_TAB, false, false, false);
        Platform::HostPumpMessages();
        order.push_back(GetDlgCtrlID(GetFocus()));
    }
    EXPECT_EQ(order, (std::vector<int>{1154, 1047, IDCANCEL, IDOK, 1004}));
    Platform::HostKeyCombo(VK_TAB, false, true, false);
    Platform::HostPumpMessages();
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDOK));
    // The edit reported its focus changes on the way round.
    EXPECT_EQ(commands, (std::vector<std::pair<WORD, WORD>>{{1154, EN_SETFOCUS}, {1154, EN_KILLFOCUS}}));
    commands.clear();
    // Enter on a check box clicks the default button; Escape is IDCANCEL.
    Platform::HostKeyCombo(VK_TAB, false, false, false);
    Platform::HostKeyCombo(VK_RETURN, false, false, false);
    Platform::HostKeyCombo(VK_ESCAPE, false, false, false);
    Platform::HostPumpMessages();
    EXPECT_EQ(commands, (std::vector<std::pair<WORD, WORD>>{{IDOK, BN_CLICKED}, {IDCANCEL, BN_CLICKED}}));
    // Enter on a focused push button clicks that button.
    commands.clear();
    SetFocus(GetDlgItem(dialog, 1047));
    Platform::HostKeyCombo(VK_RETURN, false, false, false);
    Platform::HostPumpMessages();
    EXPECT_EQ(commands, (std::vector<std::pair<WORD, WORD>>{{1047, BN_CLICKED}}));
    DestroyWindow(dialog);
}

TEST_F(Dialogs, AModalDialogDisablesItsOwnerRunsItsLoopAndAnswersEndDialog)
{
    TemplateBuilder t = Settings();
    // The key waits in the queue until the dialog's loop takes it: it toggles the focused check box.
    Platform::HostKeyCombo(VK_SPACE, false, false, false);
    // The owner's timer keeps running inside the dialog's loop; it presses Escape.
    bool ownerDisabled = false;
    SetTimer(owner, 9, 50, nullptr);
    Recorder::Get().Handle(WM_TIMER, [&](HWND hwnd, WPARAM, LPARAM) -> LRESULT {
        ownerDisabled = !IsWindowEnabled(hwnd);
        KillTimer(hwnd, 9);
        Platform::HostKeyCombo(VK_ESCAPE, false, false, false);
        return 0;
    });
    INT_PTR result = DialogBoxIndirectParamW(nullptr, t.Get(), owner, TestDialogProc, 77);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(ownerDisabled);
    EXPECT_EQ(commands, (std::vector<std::pair<WORD, WORD>>{{1004, BN_CLICKED}, {IDCANCEL, BN_CLICKED}}));
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(Platform::HostFindWindow(nullptr, u"Settings"), nullptr);
}

TEST_F(Dialogs, ArrowKeysMoveThroughARadioGroupAndCheckIt)
{
    TemplateBuilder t(DS_MODALFRAME | WS_POPUP | WS_CAPTION, 0, 0, 160, 100, u"Radios");
    t.Item(0x0080, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 10, 10, 60, 10, 1148, u"AUTO")
        .Item(0x0080, BS_AUTORADIOBUTTON, 10, 24, 60, 10, 1149, u"OFF")
        .Item(0x0080, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 80, 10, 60, 10, 1151, u"AUTO")
        .Item(0x0080, BS_AUTORADIOBUTTON, 80, 24, 60, 10, 1152, u"MANUAL");
    endOnButtons = false;
    HWND dialog = CreateDialogIndirectParamW(nullptr, t.Get(), owner, TestDialogProc, 0);
    ShowWindow(dialog, SW_SHOW);
    CheckRadioButton(dialog, 1148, 1149, 1148);
    CheckRadioButton(dialog, 1151, 1152, 1152);
    SetFocus(GetDlgItem(dialog, 1148));
    Platform::HostKeyCombo(VK_DOWN, false, false, false);
    Platform::HostPumpMessages();
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 1149));
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1149), static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1148), static_cast<UINT>(BST_UNCHECKED));
    // The other group is untouched, and the arrow wraps inside the group.
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1152), static_cast<UINT>(BST_CHECKED));
    Platform::HostKeyCombo(VK_DOWN, false, false, false);
    Platform::HostPumpMessages();
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 1148));
    // A click on the other group's button checks it alone.
    Platform::HostClick(Platform::HostCentreOf(GetDlgItem(dialog, 1151)));
    Platform::HostPumpMessages();
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1151), static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1152), static_cast<UINT>(BST_UNCHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog, 1148), static_cast<UINT>(BST_CHECKED));
    DestroyWindow(dialog);
}

TEST_F(Dialogs, AMalformedTemplateIsRefused)
{
    EXPECT_EQ(CreateDialogIndirectParamW(nullptr, nullptr, owner, TestDialogProc, 0), nullptr);
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, nullptr, owner, TestDialogProc, 0), -1);
}

} // namespace
