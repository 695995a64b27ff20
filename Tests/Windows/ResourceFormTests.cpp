// Dialogs, menus and accelerators created from the panel's .res by their resource names.
#include "WindowTestSupport.h"

#include "Platform/Resources/ResourceHost.h"

#include <commctrl.h>

using namespace WindowTests;

namespace {

class ResourceForms : public WindowTest
{
protected:
    void SetUp() override
    {
        std::string error;
        module = Platform::LoadResourceModule(PANEL_RES_PATH, u"VXDP4420.exe", &error);
        ASSERT_NE(module, nullptr) << error;
        owner = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {0, 0, 800, 700});
    }
    void TearDown() override { Platform::UnloadResourceModule(module); }
    RECT InDialog(HWND dialog, int id)
    {
        RECT r{};
        HWND item = GetDlgItem(dialog, id);
        EXPECT_NE(item, nullptr) << id;
        GetWindowRect(item, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }
    HMODULE module = nullptr;
    HWND owner = nullptr;
};

INT_PTR CALLBACK Quiet(HWND, UINT msg, WPARAM, LPARAM)
{
    return msg == WM_INITDIALOG;
}

TEST_F(ResourceForms, TheDriverSettingsDialogPlacesItsControlsByTheirDialogUnits)
{
    HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(187), owner, Quiet, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Platform::HostWindowText(dialog), u"Driver Settings");
    RECT client;
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.right, 342);
    EXPECT_EQ(client.bottom, 514);
    struct Case
    {
        int id;
        RECT pixels; // the template's dialog units times 6/4 and 13/8, rounded as MulDiv rounds
    };
    const Case cases[] = {
        {1012, {74, 117, 269, 146}}, // trackbar 49, 72, 130, 18
        {1044, {26, 128, 71, 141}},  // "Min." 17, 79, 30, 8
        {1047, {18, 418, 99, 440}},  // Default 12, 257, 54, 14
        {1035, {11, 468, 146, 491}}, // README 7, 288, 90, 14
        {IDOK, {243, 466, 333, 489}},
    };
    for (const Case& c : cases) {
        RECT r = InDialog(dialog, c.id);
        EXPECT_EQ(r.left, c.pixels.left) << c.id;
        EXPECT_EQ(r.top, c.pixels.top) << c.id;
        EXPECT_EQ(r.right, c.pixels.right) << c.id;
        EXPECT_EQ(r.bottom, c.pixels.bottom) << c.id;
    }
    // The unit list keeps its selection field's height; the hidden check box stays hidden.
    RECT units = InDialog(dialog, 1136);
    EXPECT_EQ(units.bottom - units.top, 21);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1088)));
    // The trackbar's ticks: the panel centres its labels on TBM_GETTICPOS.
    HWND slider = GetDlgItem(dialog, 1012);
    SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 9));
    for (int tick = 0; tick <= 9; ++tick) {
        SendMessageW(slider, TBM_SETTIC, 0, tick);
    }
    // Painted: the dialog's face colour where no control lies, and a PNG of it for the eye.
    ShowWindow(dialog, SW_SHOW);
    Platform::HostPumpMessages();
    COLORREF face = CLR_INVALID;
    ASSERT_TRUE(Platform::HostWindowPixel(dialog, 3, 3, &face));
    EXPECT_EQ(face, GetSysColor(COLOR_BTNFACE));
    EXPECT_TRUE(Platform::HostSaveWindowPng(dialog, "driver-settings-dialog.png"));
    LRESULT first = SendMessageW(slider, TBM_GETTICPOS, 0, 0);
    LRESULT last = SendMessageW(slider, TBM_GETTICPOS, 9, 0);
    EXPECT_EQ(first, 8);
    EXPECT_EQ(last, 195 - 8 - 1);
    // No tick at that index: -1, for either question.
    EXPECT_EQ(SendMessageW(slider, TBM_GETTIC, 1000, 0), -1);
    EXPECT_EQ(SendMessageW(slider, TBM_GETTICPOS, 1000, 0), -1);
    DestroyWindow(dialog);
}

TEST_F(ResourceForms, TheSignalFlowToolWindowOnTheDesktopShowsItsBitmapAtItsOwnSize)
{
    HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(189), GetDesktopWindow(), Quiet, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), nullptr);
    EXPECT_TRUE(GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
    HWND picture = GetWindow(dialog, GW_CHILD);
    ASSERT_NE(picture, nullptr);
    auto bitmap = reinterpret_cast<HBITMAP>(SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0));
    ASSERT_NE(bitmap, nullptr);
    BITMAP info{};
    ASSERT_TRUE(GetObjectW(bitmap, sizeof(info), &info));
    RECT r;
    GetClientRect(picture, &r);
    EXPECT_EQ(r.right, info.bmWidth);
    EXPECT_EQ(r.bottom, info.bmHeight);
    DestroyWindow(dialog);
}

TEST_F(ResourceForms, TheMainMenuAndItsAcceleratorsLoadByName)
{
    HMENU menu = LoadMenuW(module, MAKEINTRESOURCEW(128));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetMenuItemCount(menu), 2);
    EXPECT_NE(GetMenuState(menu, 32852, MF_BYCOMMAND), static_cast<UINT>(-1));
    HACCEL accel = LoadAcceleratorsW(module, MAKEINTRESOURCEW(128));
    ASSERT_NE(accel, nullptr);
    ACCEL entries[8];
    int count = CopyAcceleratorTableW(accel, entries, 8);
    ASSERT_EQ(count, 3);
    SetMenu(owner, menu);
    Platform::HostPumpMessages();
    Recorder::Get().Clear();
    RegisterRecorder();
    Platform::HostKeyCombo('S', true, false, false);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!TranslateAcceleratorW(owner, accel, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    std::vector<WPARAM> commands;
    for (const Logged& entry : Recorder::Get().Log()) {
        if (entry.hwnd == owner && entry.message == WM_COMMAND) {
            commands.push_back(entry.wParam);
        }
    }
    EXPECT_EQ(commands, std::vector<WPARAM>{MAKEWPARAM(32852, 1)});
    EXPECT_EQ(LoadMenuW(module, MAKEINTRESOURCEW(9999)), nullptr);
    EXPECT_EQ(DialogBoxParamW(module, MAKEINTRESOURCEW(9999), owner, Quiet, 0), -1);
}

} // namespace
