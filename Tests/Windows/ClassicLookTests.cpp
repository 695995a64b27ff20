// The classic look, pixel by pixel, where pictures of the panel's dialogs show it: radio buttons
// are round, a group box keeps its whole etched frame where a control beneath it overlaps its
// edge, a caption with a system menu has its close box (and the minimize and maximize pair when
// the style asks), and a dialog's icon control shows its icon.
#include "WindowTestSupport.h"

#include "Platform/Gdi/SurfaceHost.h"
#include "Platform/Resources/IconHost.h"
#include "Platform/Resources/ResourceHost.h"

#include <filesystem>
#include <unistd.h>

using namespace WindowTests;

namespace {

class ClassicLook : public WindowTest
{
protected:
    // The whole window, frame and caption included, as its picture shows it.
    Platform::Surface Picture(HWND hwnd)
    {
        // One file per process: the deterministic rerun may run at the same time.
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("classic-look-" + std::to_string(getpid()) + ".png");
        Platform::Surface picture;
        EXPECT_TRUE(Platform::HostSaveWindowPng(hwnd, path.string()));
        EXPECT_TRUE(Platform::LoadPng(path.string(), picture));
        std::filesystem::remove(path);
        return picture;
    }
    static COLORREF Colour(uint32_t argb)
    {
        return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
    }
    HWND Control(HWND parent, LPCWSTR cls, LPCWSTR text, DWORD style, RECT r, int id)
    {
        return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                               r.bottom - r.top, parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                               nullptr, nullptr);
    }
};

TEST_F(ClassicLook, RadioButtonsAreRoundWithTheDotInTheirField)
{
    HWND parent = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HWND on = Control(parent, L"Button", L"On", BS_AUTORADIOBUTTON | WS_GROUP, {10, 10, 90, 26}, 1);
    HWND off = Control(parent, L"Button", L"Off", BS_AUTORADIOBUTTON, {10, 40, 90, 56}, 2);
    SendMessageW(on, BM_SETCHECK, BST_CHECKED, 0);
    Platform::HostPumpMessages();
    // The 12 x 12 button sits at the left of the 16-pixel-high control, one pixel down.
    const COLORREF face = Pixel(on, 79, 0);
    struct Case
    {
        int x, y;
        COLORREF on, off;
        const char* what;
    };
    const Case cases[] = {
        {0, 0, face, face, "the corner outside the ring"},
        {11, 11, face, face, "the opposite corner"},
        {4, 0, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNSHADOW), "the outer ring's top"},
        {11, 6, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNHIGHLIGHT), "the outer ring's right"},
        {4, 1, GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DDKSHADOW), "the inner ring's top"},
        {10, 6, GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DLIGHT), "the inner ring's right"},
        {3, 3, GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOW), "the field"},
        {5, 5, GetSysColor(COLOR_WINDOWTEXT), GetSysColor(COLOR_WINDOW), "the dot"},
        {4, 4, GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOW), "the dot's rounded corner"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Pixel(on, c.x, 1 + c.y), c.on) << c.what << " (checked)";
        EXPECT_EQ(Pixel(off, c.x, 1 + c.y), c.off) << c.what << " (unchecked)";
    }
}

TEST_F(ClassicLook, AGroupBoxKeepsItsEtchedFrameWhereAControlBeneathItOverlapsItsEdge)
{
    // The parent erases to the face colour, as a dialog does, so that pixels the frame leaves
    // out differ from its highlight.
    Recorder::Get().Handle(WM_ERASEBKGND, [](HWND hwnd, WPARAM wParam, LPARAM) -> LRESULT {
        RECT client;
        GetClientRect(hwnd, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    });
    HWND parent = TopLevel(WS_OVERLAPPEDWINDOW);
    // The group box first (above in z-order), then a label reaching one pixel over its right edge,
    // as the driver settings dialog's "Max." does.
    HWND group = Control(parent, L"Button", L"Group", BS_GROUPBOX, {10, 10, 210, 110}, 1);
    Control(parent, L"Static", L"Max.", SS_LEFT, {150, 50, 209, 63}, 2);
    EXPECT_TRUE(GetWindowLongW(group, GWL_EXSTYLE) & WS_EX_TRANSPARENT);
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
    const COLORREF light = GetSysColor(COLOR_BTNHIGHLIGHT);
    // Shown, and painted again whole: both times the frame is drawn after the label.
    for (int round = 0; round < 2; ++round) {
        if (round == 0) {
            ShowWindow(parent, SW_SHOW);
        } else {
            RedrawWindow(parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        }
        Platform::HostPumpMessages();
        struct Case
        {
            int x, y;
            COLORREF colour;
            const char* what;
        };
        // The frame's top is at y 16 (half the label's height); DrawEdge's etched edge.
        const Case cases[] = {
            {208, 55, shadow, "the inner right edge over the label"},
            {209, 55, light, "the outer right edge over the label"},
            {208, 90, shadow, "the inner right edge below the label"},
            {209, 16, light, "the top-right corner"},
            {208, 16, shadow, "the top edge's last pixel"},
            {10, 109, light, "the bottom-left corner"},
            {10, 108, shadow, "the left edge's last pixel"},
            {100, 109, light, "the bottom edge"},
            {100, 108, shadow, "the inner bottom edge"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(Pixel(parent, c.x, c.y), c.colour) << c.what << ", round " << round;
        }
    }
}

TEST_F(ClassicLook, ACaptionWithASystemMenuHasItsCloseBoxAndTheBoxesItsStyleAsksFor)
{
    const COLORREF text = GetSysColor(COLOR_BTNTEXT);
    const COLORREF light = GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
    struct Probe
    {
        int fromRight;   // x counted from the caption's right edge
        int y;           // from the caption's top
        COLORREF colour; // CLR_INVALID: the caption's own colour
        const char* what;
    };
    struct Case
    {
        DWORD style;
        DWORD exStyle;
        std::vector<Probe> probes;
    };
    // A tool window's small caption is 15 pixels high (buttons 13 x 11), a normal one 18 (buttons
    // 16 x 14); the close box is two pixels in from the caption's right and top, the maximize box
    // two pixels left of it and the minimize box next to that.
    const Case cases[] = {
        {WS_POPUP | WS_CAPTION | WS_SYSMENU,
         WS_EX_TOOLWINDOW,
         {{2 + 13, 2, light, "the small close box's lit edge"},
          {2 + 13 - 3, 5, text, "the small close box's cross"},
          {2 + 1, 12, GetSysColor(COLOR_3DDKSHADOW), "the small close box's dark edge"},
          {2 + 13 + 3, 5, CLR_INVALID, "the caption left of the close box"}}},
        {WS_POPUP | WS_CAPTION,
         WS_EX_TOOLWINDOW,
         {{2 + 13 - 3, 5, CLR_INVALID, "no close box without a system menu"}}},
        {WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
         0,
         {{2 + 16, 2, light, "the close box's lit edge"},
          {2 + 16 - 4, 5, text, "the close box's cross"},
          {2 + 16 + 2 + 16 - 3, 4, shadow, "the greyed maximize box's glyph"},
          {2 + 16 + 2 + 16 - 4, 7, light, "the greyed glyph's highlight"},
          {2 + 16 + 2 + 16 + 16 - 5, 11, text, "the minimize box's bar"},
          {2 + 16 + 2 + 16 + 16 + 3, 5, CLR_INVALID, "the caption left of the boxes"}}},
        {WS_POPUP | WS_CAPTION | WS_SYSMENU,
         0,
         {{2 + 16 + 2 + 16 - 3, 4, CLR_INVALID, "no maximize box unless the style asks"}}},
    };
    // WS_CAPTION brings the dialog frame: the caption's inside starts that far in.
    const int frame = GetSystemMetrics(SM_CXDLGFRAME);
    for (const Case& c : cases) {
        HWND hwnd = TopLevel(c.style | WS_VISIBLE, {100, 100, 400, 200}, c.exStyle);
        Platform::HostPumpMessages();
        Platform::Surface picture = Picture(hwnd);
        ASSERT_EQ(picture.width, 300);
        // The caption's colour above its text, under no button.
        const COLORREF caption = Colour(picture.Pixel(150, frame + 1));
        EXPECT_NE(caption, GetSysColor(COLOR_BTNFACE));
        for (const Probe& p : c.probes) {
            COLORREF expected = p.colour == CLR_INVALID ? caption : p.colour;
            EXPECT_EQ(Colour(picture.Pixel(300 - frame - p.fromRight, frame + p.y)), expected)
                << p.what << " (style " << std::hex << c.style << ", extended " << c.exStyle << ")";
        }
        DestroyWindow(hwnd);
    }
}

INT_PTR CALLBACK Quiet(HWND, UINT msg, WPARAM, LPARAM)
{
    return msg == WM_INITDIALOG;
}

TEST_F(ClassicLook, TheAboutBoxsIconControlShowsTheApplicationIconAtItsOwnSize)
{
    std::string error;
    HMODULE module = Platform::LoadResourceModule(PANEL_RES_PATH, u"VXDP4420.exe", &error);
    ASSERT_NE(module, nullptr) << error;
    HWND owner = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {0, 0, 800, 700});
    HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(100), owner, Quiet, 0); // the About box
    ASSERT_NE(dialog, nullptr);
    // The template's first control: ICON IDR_MAINFRAME at 11, 11 (20 x 20 units, ignored).
    HWND control = GetWindow(dialog, GW_CHILD);
    ASSERT_NE(control, nullptr);
    auto icon = reinterpret_cast<HICON>(SendMessageW(control, STM_GETICON, 0, 0));
    const Platform::IconPixels* pixels = Platform::FindIcon(icon);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels->width, 32);
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, 17);
    EXPECT_EQ(r.top, 18);
    EXPECT_EQ(r.right - r.left, 32);
    EXPECT_EQ(r.bottom - r.top, 32);
    ShowWindow(dialog, SW_SHOW);
    Platform::HostPumpMessages();
    // Opaque pixels show the icon's colour, transparent ones the dialog's face.
    int opaque = 0;
    for (int y = 0; y < pixels->height; ++y) {
        for (int x = 0; x < pixels->width; ++x) {
            uint32_t argb = pixels->bgra[size_t(y) * pixels->width + x];
            uint32_t alpha = argb >> 24;
            if (alpha == 255) {
                ++opaque;
                EXPECT_EQ(Pixel(control, x, y), Colour(argb)) << x << "," << y;
            } else if (alpha == 0) {
                EXPECT_EQ(Pixel(control, x, y), GetSysColor(COLOR_BTNFACE)) << x << "," << y;
            }
        }
    }
    EXPECT_GT(opaque, 32 * 32 / 4);
    DestroyWindow(dialog);
    Platform::UnloadResourceModule(module);
}

} // namespace
