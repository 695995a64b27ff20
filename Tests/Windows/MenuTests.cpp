// Menus and accelerators: a menu bar from a template, check and grey states, the Select-Device
// style submenu rebuilt on WM_INITMENUPOPUP, popup menus answered by the test, and accelerators
// that reach WM_COMMAND only for enabled items.
#include "WindowTestSupport.h"

#include <cstring>

using namespace WindowTests;

namespace {

// A standard menu template: "&File" (Open 100, separator, Exit 101) and "&View" (Top 102).
std::vector<uint8_t> MenuTemplate()
{
    std::vector<uint8_t> bytes;
    auto word = [&](WORD w) {
        bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 2);
    };
    auto text = [&](const std::u16string& t) {
        for (char16_t c : t) {
            word(static_cast<WORD>(c));
        }
        word(0);
    };
    word(0); // version
    word(0); // header size
    word(MF_POPUP);
    text(u"&File");
    word(0);
    word(100);
    text(u"&Open...\tCtrl+O");
    word(0);
    word(0);
    text(u""); // separator
    word(MF_END);
    word(101);
    text(u"E&xit");
    word(MF_POPUP | MF_END);
    text(u"&View");
    word(MF_END | MF_CHECKED);
    word(102);
    text(u"Always on &top");
    return bytes;
}

class Menus : public WindowTest
{
protected:
    std::vector<WPARAM> Commands(HWND hwnd)
    {
        std::vector<WPARAM> list;
        for (const Logged& entry : Recorder::Get().Log()) {
            if (entry.hwnd == hwnd && entry.message == WM_COMMAND) {
                list.push_back(entry.wParam);
            }
        }
        return list;
    }
};

TEST_F(Menus, ATemplateBecomesAMenuBarWithItsStates)
{
    std::vector<uint8_t> bytes = MenuTemplate();
    HMENU menu = LoadMenuIndirectW(bytes.data());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 2);
    HMENU file = GetSubMenu(menu, 0);
    ASSERT_EQ(GetMenuItemCount(file), 3);
    EXPECT_EQ(GetMenuItemID(file, 0), 100u);
    EXPECT_EQ(GetMenuState(file, 1, MF_BYPOSITION) & MF_SEPARATOR, static_cast<UINT>(MF_SEPARATOR));
    WCHAR text[64];
    GetMenuStringW(menu, 101, text, 64, MF_BYCOMMAND);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), u"E&xit");
    EXPECT_EQ(GetMenuState(menu, 102, MF_BYCOMMAND) & MF_CHECKED, static_cast<UINT>(MF_CHECKED));
    EXPECT_EQ(CheckMenuItem(menu, 102, MF_BYCOMMAND | MF_UNCHECKED), static_cast<DWORD>(MF_CHECKED));
    EXPECT_EQ(GetMenuState(menu, 102, MF_BYCOMMAND) & MF_CHECKED, 0u);
    EnableMenuItem(menu, 100, MF_BYCOMMAND | MF_GRAYED);
    EXPECT_EQ(GetMenuState(menu, 100, MF_BYCOMMAND) & MF_GRAYED, static_cast<UINT>(MF_GRAYED));
    EXPECT_EQ(GetMenuState(menu, 999, MF_BYCOMMAND), static_cast<UINT>(-1));
    DestroyMenu(menu);
    EXPECT_FALSE(IsMenu(file)); // submenus go with their menu
}

TEST_F(Menus, SetMenuShrinksTheClientAreaByTheMenuBar)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    RECT before;
    GetClientRect(hwnd, &before);
    std::vector<uint8_t> bytes = MenuTemplate();
    Recorder::Get().Clear();
    ASSERT_TRUE(SetMenu(hwnd, LoadMenuIndirectW(bytes.data())));
    RECT after;
    GetClientRect(hwnd, &after);
    EXPECT_EQ(before.bottom - after.bottom, GetSystemMetrics(SM_CYMENU));
    // The window hears of its smaller client area.
    std::vector<Logged> log = Recorder::Get().Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().message, static_cast<UINT>(WM_SIZE));
    EXPECT_EQ(HIWORD(log.back().lParam), after.bottom);
    RECT adjusted{0, 0, 100, 100};
    AdjustWindowRectEx(&adjusted, WS_OVERLAPPEDWINDOW, TRUE, 0);
    EXPECT_EQ(adjusted.bottom - adjusted.top, 100 + 8 + 19 + 19);
}

TEST_F(Menus, ChoosingAnItemOpensItsPopupsAndPostsTheCommandOnlyWhenEnabled)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    std::vector<uint8_t> bytes = MenuTemplate();
    HMENU menu = LoadMenuIndirectW(bytes.data());
    SetMenu(hwnd, menu);
    Platform::HostPumpMessages();
    Recorder::Get().Clear();
    RegisterRecorder();
    // The View popup is rebuilt each time it opens, as the panel's device list is.
    Recorder::Get().Handle(WM_INITMENUPOPUP, [menu](HWND, WPARAM w, LPARAM) -> LRESULT {
        HMENU popup = reinterpret_cast<HMENU>(w);
        if (popup == GetSubMenu(menu, 1)) {
            DeleteMenu(popup, 200, MF_BYCOMMAND);
            AppendMenuW(popup, MF_STRING | MF_CHECKED, 200, L"Unit 1");
        }
        return 0;
    });
    EXPECT_TRUE(Platform::HostChooseMenuCommand(hwnd, 200));
    Platform::HostPumpMessages();
    EXPECT_EQ(Recorder::Get().Messages(hwnd, {WM_INITMENU, WM_INITMENUPOPUP, WM_COMMAND}),
              (std::vector<UINT>{WM_INITMENU, WM_INITMENUPOPUP, WM_INITMENUPOPUP, WM_COMMAND}));
    EXPECT_EQ(Commands(hwnd), std::vector<WPARAM>{200});
    EnableMenuItem(menu, 101, MF_BYCOMMAND | MF_GRAYED);
    EXPECT_FALSE(Platform::HostChooseMenuCommand(hwnd, 101));
    Platform::HostPumpMessages();
    EXPECT_EQ(Commands(hwnd).size(), 1u);
}

TEST_F(Menus, APopupMenuReturnsTheScriptedCommandAndRecordsItsItems)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, 33005, L" 44100 Hz");
    AppendMenuW(popup, MF_STRING | MF_CHECKED, 33006, L" 48000 Hz");
    AppendMenuW(popup, MF_STRING | MF_GRAYED, 33007, L" 96000 Hz");
    Platform::HostScriptAnswer("TrackPopupMenu", 33005);
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, 10, 20, 0, hwnd, nullptr),
              33005);
    // A grey item cannot be chosen: the menu closes with nothing.
    Platform::HostScriptAnswer("TrackPopupMenu", 33007);
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD | TPM_NONOTIFY, 10, 20, 0, hwnd, nullptr), 0);
    // Without TPM_RETURNCMD the choice arrives as a posted WM_COMMAND.
    Platform::HostScriptAnswer("TrackPopupMenu", 33006);
    EXPECT_TRUE(TrackPopupMenu(popup, 0, 10, 20, 0, hwnd, nullptr));
    Platform::HostPumpMessages();
    EXPECT_EQ(Commands(hwnd), std::vector<WPARAM>{33006});
    std::vector<Platform::HostModalRecord> records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, u" 44100 Hz\n 48000 Hz\n 96000 Hz\n");
    EXPECT_EQ(records[1].answer, 0);
    DestroyMenu(popup);
}

TEST_F(Menus, APopupRecordsItsPointAndCheckedItems)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING | MF_CHECKED, 1, L"one");
    AppendMenuW(popup, MF_STRING, 2, L"two");
    AppendMenuW(popup, MF_STRING | MF_CHECKED, 3, L"three");
    Platform::HostScriptAnswer("TrackPopupMenu", 0);
    TrackPopupMenu(popup, TPM_RETURNCMD, 30, 40, 0, hwnd, nullptr);
    std::vector<Platform::HostModalRecord> records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at.x, 30);
    EXPECT_EQ(records[0].at.y, 40);
    EXPECT_EQ(records[0].checkedIds, (std::vector<UINT>{1, 3}));
    DestroyMenu(popup);
}

// While a popup runs its loop, its menu window stands at the point, above the others and not
// active; it goes when the menu closes. A menu closed at once makes none.
HWND gMenuWindow = nullptr;
bool gMenuWindowActive = true;

void CALLBACK LookForMenuWindow(HWND, UINT, UINT_PTR id, DWORD)
{
    KillTimer(nullptr, id);
    gMenuWindow = Platform::HostFindWindow(nullptr, u"", u"#32768");
    gMenuWindowActive = gMenuWindow != nullptr && GetActiveWindow() == gMenuWindow;
}

TEST_F(Menus, AnOpenPopupShowsItsMenuWindow)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, 1, L"first item");
    AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(popup, MF_STRING, 2, L"second");
    SetTimer(nullptr, 0, 20, LookForMenuWindow);
    Platform::HostScriptAnswer("TrackPopupMenu", 2, u"", 100);
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 300, 200, 0, hwnd, nullptr), 2);
    ASSERT_NE(gMenuWindow, nullptr);
    EXPECT_FALSE(gMenuWindowActive);
    EXPECT_FALSE(IsWindow(gMenuWindow)) << "gone with the menu";
    Platform::HostScriptAnswer("TrackPopupMenu", 0);
    TrackPopupMenu(popup, TPM_RETURNCMD, 300, 200, 0, hwnd, nullptr);
    EXPECT_EQ(Platform::HostFindWindow(nullptr, u"", u"#32768"), nullptr);
    DestroyMenu(popup);
}

TEST_F(Menus, AcceleratorsSendTheirCommandWithTheModifiersExactlyDown)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    std::vector<uint8_t> bytes = MenuTemplate();
    HMENU menu = LoadMenuIndirectW(bytes.data());
    SetMenu(hwnd, menu);
    ACCEL table[] = {
        {FVIRTKEY | FCONTROL, 'O', 100},
        {FVIRTKEY | FALT, VK_F4, 101},
        {FVIRTKEY | FCONTROL, 'S', 300},
    };
    HACCEL accel = CreateAcceleratorTableW(table, 3);
    ASSERT_NE(accel, nullptr);
    Platform::HostPumpMessages();
    Recorder::Get().Clear();
    RegisterRecorder();
    auto run = [&] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!TranslateAcceleratorW(hwnd, accel, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    };
    struct Case
    {
        UINT vk;
        bool ctrl, shift, alt;
        std::vector<WPARAM> commands;
    };
    const Case cases[] = {
        {'O', true, false, false, {MAKEWPARAM(100, 1)}},
        {'O', true, true, false, {}},   // Shift was not asked for
        {'O', false, false, false, {}}, // no Ctrl
        {VK_F4, false, false, true, {MAKEWPARAM(101, 1)}},
        {'S', true, false, false, {MAKEWPARAM(300, 1)}}, // not in the menu: sent all the same
    };
    for (const Case& c : cases) {
        Recorder::Get().Clear();
        RegisterRecorder();
        Platform::HostKeyCombo(c.vk, c.ctrl, c.shift, c.alt);
        run();
        EXPECT_EQ(Commands(hwnd), c.commands) << "key " << c.vk;
    }
    // A grey menu item's accelerator does nothing, after the menu was offered its update.
    EnableMenuItem(menu, 100, MF_BYCOMMAND | MF_GRAYED);
    Recorder::Get().Clear();
    RegisterRecorder();
    Platform::HostKeyCombo('O', true, false, false);
    run();
    EXPECT_TRUE(Commands(hwnd).empty());
    EXPECT_EQ(Recorder::Get().Messages(hwnd, {WM_INITMENU}).size(), 1u);
    EXPECT_TRUE(DestroyAcceleratorTable(accel));
}

} // namespace
