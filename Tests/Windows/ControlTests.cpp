// The standard controls the panel uses, driven by the mouse and keyboard as a user would.
#include "WindowTestSupport.h"

#include <commctrl.h>

using namespace WindowTests;

namespace {

class Controls : public WindowTest
{
protected:
    void SetUp() override
    {
        parent = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {100, 100, 600, 500});
        Platform::HostPumpMessages();
    }
    HWND Make(const wchar_t* cls, DWORD style, RECT r, int id, const wchar_t* text = L"")
    {
        HWND hwnd = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top,
                                    r.right - r.left, r.bottom - r.top, parent,
                                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
        EXPECT_NE(hwnd, nullptr);
        return hwnd;
    }
    // (id, code) of the WM_COMMAND notifications the parent received.
    std::vector<std::pair<int, int>> Notifications()
    {
        std::vector<std::pair<int, int>> list;
        for (const Logged& entry : Recorder::Get().Log()) {
            if (entry.hwnd == parent && entry.message == WM_COMMAND) {
                list.emplace_back(LOWORD(entry.wParam), static_cast<short>(HIWORD(entry.wParam)));
            }
        }
        return list;
    }
    void ClearLog()
    {
        Recorder::Get().Clear();
        RegisterRecorder();
    }
    HWND parent = nullptr;
};

TEST_F(Controls, AnOwnerDrawnButtonIsDrawnByItsParentPressedWhileHeldAndClicksOnRelease)
{
    std::vector<UINT> states;
    Recorder::Get().Handle(WM_DRAWITEM, [&states](HWND, WPARAM, LPARAM l) -> LRESULT {
        auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(l);
        EXPECT_EQ(item->CtlType, static_cast<UINT>(ODT_BUTTON));
        EXPECT_EQ(item->rcItem.right, 24);
        EXPECT_EQ(item->rcItem.bottom, 21);
        states.push_back(item->itemState & ODS_SELECTED);
        return TRUE;
    });
    HWND button = Make(L"Button", BS_OWNERDRAW | WS_TABSTOP, {64, 65, 88, 86}, 514);
    Platform::HostPumpMessages();
    ClearLog();
    Recorder::Get().Handle(WM_DRAWITEM, [&states](HWND, WPARAM, LPARAM l) -> LRESULT {
        states.push_back(reinterpret_cast<DRAWITEMSTRUCT*>(l)->itemState & ODS_SELECTED);
        return TRUE;
    });
    states.clear();
    POINT centre = Platform::HostCentreOf(button);
    Platform::HostMouseMove(centre);
    Platform::HostMouseButton(VK_LBUTTON, true);
    Platform::HostPumpMessages();
    EXPECT_EQ(GetCapture(), button);
    EXPECT_EQ(GetFocus(), button);
    EXPECT_EQ(states.back(), static_cast<UINT>(ODS_SELECTED));
    EXPECT_TRUE(Notifications().empty());
    Platform::HostMouseButton(VK_LBUTTON, false);
    Platform::HostPumpMessages();
    EXPECT_EQ(states.back(), 0u);
    EXPECT_EQ(Notifications(), (std::vector<std::pair<int, int>>{{514, BN_CLICKED}}));
    // A quick second click is a double click: BN_DOUBLECLICKED for an owner-drawn button.
    Platform::HostClick(centre);
    Platform::HostPumpMessages();
    EXPECT_EQ(Notifications(),
              (std::vector<std::pair<int, int>>{{514, BN_CLICKED}, {514, BN_DOUBLECLICKED}}));
    // Released outside, the press is no click.
    ClearLog();
    Platform::HostRunMessagesFor(600);
    Platform::HostDrag(centre, {centre.x + 100, centre.y}, 2);
    Platform::HostPumpMessages();
    EXPECT_TRUE(Notifications().empty());
}

TEST_F(Controls, CheckBoxesToggleAndDisabledButtonsIgnoreTheMouse)
{
    HWND check = Make(L"Button", BS_AUTOCHECKBOX, {10, 10, 200, 26}, 1004, L"Check");
    HWND apply = Make(L"Button", BS_PUSHBUTTON, {10, 40, 90, 62}, 1043, L"Apply");
    EnableWindow(apply, FALSE);
    Platform::HostPumpMessages();
    ClearLog();
    Platform::HostClick(Platform::HostCentreOf(check));
    Platform::HostPumpMessages();
    EXPECT_EQ(Platform::HostGetWindowState(check).check, BST_CHECKED);
    Platform::HostRunMessagesFor(600);
    Platform::HostClick(Platform::HostCentreOf(check));
    Platform::HostClick(Platform::HostCentreOf(apply));
    Platform::HostPumpMessages();
    EXPECT_EQ(Platform::HostGetWindowState(check).check, BST_UNCHECKED);
    EXPECT_EQ(Notifications(), (std::vector<std::pair<int, int>>{{1004, BN_CLICKED}, {1004, BN_CLICKED}}));
    EXPECT_FALSE(Platform::HostGetWindowState(apply).enabled);
}

TEST_F(Controls, AnEditTakesTypingWithinItsLimitFilterAndReadOnlyState)
{
    struct Case
    {
        DWORD style;
        int limit;
        std::u16string typed;
        std::u16string result;
        std::vector<int> codes; // notification codes after the focus ones
    };
    const Case cases[] = {
        {ES_CENTER,
         4,
         u"12345",
         u"1234",
         {EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE,
          EN_MAXTEXT}},
        {ES_NUMBER, 0, u"1a2", u"12", {EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE}},
        {ES_READONLY, 0, u"99", u"", {}},
        {ES_UPPERCASE, 0, u"db", u"DB", {EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE}},
    };
    int id = 100;
    for (const Case& c : cases) {
        HWND edit = Make(L"Edit", c.style | WS_BORDER, {10, 10, 54, 23}, ++id);
        if (c.limit) {
            SendMessageW(edit, EM_LIMITTEXT, static_cast<WPARAM>(c.limit), 0);
        }
        SetFocus(edit);
        Platform::HostPumpMessages();
        ClearLog();
        Platform::HostType(c.typed);
        Platform::HostPumpMessages();
        EXPECT_EQ(Platform::HostWindowText(edit), c.result) << id;
        std::vector<int> codes;
        for (auto& n : Notifications()) {
            codes.push_back(n.second);
        }
        EXPECT_EQ(codes, c.codes) << id;
        DestroyWindow(edit);
    }
}

TEST_F(Controls, AnEditLimitDoesNotCutTextSetByTheProgramAndBackspaceDeletes)
{
    HWND edit = Make(L"Edit", ES_CENTER | WS_BORDER, {10, 10, 54, 23}, 517);
    SendMessageW(edit, EM_LIMITTEXT, 4, 0);
    SetWindowTextW(edit, L"123456");
    EXPECT_EQ(Platform::HostWindowText(edit), u"123456");
    SetFocus(edit);
    SendMessageW(edit, EM_SETSEL, 6, 6);
    Platform::HostKeyCombo(VK_BACK, false, false, false);
    Platform::HostPumpMessages();
    EXPECT_EQ(Platform::HostWindowText(edit), u"12345");
    SendMessageW(edit, EM_SETREADONLY, TRUE, 0);
    EXPECT_TRUE(GetWindowLongW(edit, GWL_STYLE) & ES_READONLY);
}

TEST_F(Controls, AComboBoxDropsItsListAndAClickOnAnItemSelectsIt)
{
    HWND combo = Make(L"ComboBox", CBS_DROPDOWNLIST | WS_TABSTOP, {20, 20, 173, 69}, 1130);
    RECT rect;
    GetWindowRect(combo, &rect);
    EXPECT_EQ(rect.bottom - rect.top, 21); // the selection field, whatever height it was given
    const wchar_t* rates[] = {L" 44100 Hz", L" 48000 Hz", L" 96000 Hz"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(rates[i])), i);
        SendMessageW(combo, CB_SETITEMDATA, static_cast<WPARAM>(i), 44100 * (i + 1));
    }
    EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(Platform::HostWindowText(combo), u" 48000 Hz");
    EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 7, 0), CB_ERR);
    SendMessageW(combo, CB_SETCURSEL, 1, 0);
    Platform::HostPumpMessages();
    ClearLog();
    Platform::HostClick(Platform::HostCentreOf(combo));
    Platform::HostPumpMessages();
    EXPECT_TRUE(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0));
    HWND list = Platform::HostFindWindow(nullptr, u"", u"ComboLBox");
    ASSERT_NE(list, nullptr);
    RECT listRect;
    GetWindowRect(list, &listRect);
    EXPECT_EQ(listRect.top, rect.bottom);
    // The third item: 13 pixels a row.
    Platform::HostClick({listRect.left + 10, listRect.top + 1 + 2 * 13 + 6});
    Platform::HostPumpMessages();
    EXPECT_FALSE(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(SendMessageW(combo, CB_GETITEMDATA, 2, 0), 3 * 44100);
    EXPECT_EQ(Notifications(), (std::vector<std::pair<int, int>>{{1130, CBN_SETFOCUS},
                                                                 {1130, CBN_DROPDOWN},
                                                                 {1130, CBN_SELENDOK},
                                                                 {1130, CBN_CLOSEUP},
                                                                 {1130, CBN_SELCHANGE}}));
    // A click outside the dropped list closes it with no change.
    ClearLog();
    Platform::HostClick(Platform::HostCentreOf(combo));
    Platform::HostClick({rect.right + 100, rect.bottom + 100});
    Platform::HostPumpMessages();
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(Notifications(), (std::vector<std::pair<int, int>>{
                                   {1130, CBN_DROPDOWN}, {1130, CBN_SELENDCANCEL}, {1130, CBN_CLOSEUP}}));
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 0);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
}

TEST_F(Controls, AnUpDownWithAnInvertedRangeLowersItsPositionWithTheUpArrow)
{
    HWND edit = Make(L"Edit", ES_READONLY | WS_BORDER, {20, 20, 80, 40}, 1154);
    HWND spin = Make(UPDOWN_CLASSW, UDS_AUTOBUDDY | UDS_ARROWKEYS | UDS_ALIGNRIGHT, {0, 0, 15, 20}, 1155);
    // Placed on the buddy's right edge, the buddy narrowed by its width.
    RECT e;
    RECT s;
    GetWindowRect(edit, &e);
    GetWindowRect(spin, &s);
    EXPECT_EQ(s.right, e.right + 15);
    EXPECT_EQ(e.right - e.left, 60 - 15);
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(spin, UDM_GETBUDDY, 0, 0)), edit);
    SendMessageW(spin, UDM_SETRANGE, 0, MAKELPARAM(0, 12)); // lower 12, upper 0
    SendMessageW(spin, UDM_SETPOS, 0, MAKELPARAM(5, 0));
    std::vector<std::pair<int, int>> scrolls;
    Recorder::Get().Handle(WM_VSCROLL, [&scrolls](HWND, WPARAM w, LPARAM) -> LRESULT {
        scrolls.emplace_back(LOWORD(w), static_cast<short>(HIWORD(w)));
        return 0;
    });
    Platform::HostClick({s.left + 5, s.top + 3}); // the upper half
    Platform::HostPumpMessages();
    EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 4);
    Platform::HostRunMessagesFor(600);
    Platform::HostClick({s.left + 5, s.bottom - 3});
    Platform::HostClick({s.left + 5, s.bottom - 3});
    Platform::HostPumpMessages();
    EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 6);
    EXPECT_EQ(scrolls, (std::vector<std::pair<int, int>>{{SB_THUMBPOSITION, 4},
                                                         {SB_ENDSCROLL, 4},
                                                         {SB_THUMBPOSITION, 5},
                                                         {SB_ENDSCROLL, 5},
                                                         {SB_THUMBPOSITION, 6},
                                                         {SB_ENDSCROLL, 6}}));
    // The position stays in the range.
    SendMessageW(spin, UDM_SETPOS32, 0, 0);
    SetFocus(spin);
    Platform::HostKeyCombo(VK_UP, false, false, false);
    Platform::HostPumpMessages();
    EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 0);
}

} // namespace
