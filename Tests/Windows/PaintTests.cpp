// Painting into window surfaces: WM_PAINT drawing lands on the pixels of the client area, the
// class background erases, children draw inside their parents, and a window or the screen is
// saved as PNG.
#include "WindowTestSupport.h"

#include "Platform/Gdi/SurfaceHost.h"

#include <filesystem>
#include <unistd.h>

using namespace WindowTests;

namespace {

class Painting : public WindowTest
{
};

TEST_F(Painting, ClientDrawingLandsOnTheClientPixelsWithExclusiveRightAndBottomEdges)
{
    Recorder::Get().Handle(WM_PAINT, [](HWND hwnd, WPARAM, LPARAM) -> LRESULT {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        RECT r{10, 20, 30, 25};
        FillRect(dc, &r, red);
        DeleteObject(red);
        EndPaint(hwnd, &ps);
        return 0;
    });
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {100, 100, 300, 250});
    UpdateWindow(hwnd);
    EXPECT_EQ(Pixel(hwnd, 10, 20), RGB(255, 0, 0));
    EXPECT_EQ(Pixel(hwnd, 29, 24), RGB(255, 0, 0));
    // Right and bottom edges are outside the rectangle.
    EXPECT_EQ(Pixel(hwnd, 30, 24), RGB(255, 255, 255));
    EXPECT_EQ(Pixel(hwnd, 29, 25), RGB(255, 255, 255));
    // The class brush (COLOR_WINDOW + 1) erased the rest.
    EXPECT_EQ(Pixel(hwnd, 0, 0), RGB(255, 255, 255));
}

TEST_F(Painting, AChildPaintsInsideItsParentAndItsParentClipsIt)
{
    Recorder::Get().Handle(WM_ERASEBKGND, [](HWND hwnd, WPARAM w, LPARAM) -> LRESULT {
        RECT client;
        GetClientRect(hwnd, &client);
        bool child = (GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD) != 0;
        HBRUSH brush = CreateSolidBrush(child ? RGB(0, 0, 255) : RGB(0, 255, 0));
        // Filled beyond its client area: the DC clips it.
        InflateRect(&client, 50, 50);
        FillRect(reinterpret_cast<HDC>(w), &client, brush);
        DeleteObject(brush);
        return 1;
    });
    HWND parent = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN, {100, 100, 300, 250});
    HWND child = Child(parent, 1, {150, 20, 250, 60}); // reaches past the parent's right edge
    Platform::HostPumpMessages();
    EXPECT_EQ(Pixel(parent, 5, 5), RGB(0, 255, 0));
    EXPECT_EQ(Pixel(parent, 160, 30), RGB(0, 0, 255));
    EXPECT_EQ(Pixel(child, 0, 0), RGB(0, 0, 255));
    RECT client;
    GetClientRect(parent, &client);
    // The frame beyond the parent's client area was not painted blue.
    COLORREF frame = CLR_INVALID;
    RECT window;
    GetWindowRect(parent, &window);
    EXPECT_EQ(Pixel(parent, client.right - 1, 30), RGB(0, 0, 255));
    EXPECT_FALSE(Platform::HostWindowPixel(parent, client.right, 30, &frame));
}

TEST_F(Painting, AWindowAndTheScreenAreSavedAsPng)
{
    Recorder::Get().Handle(WM_PAINT, [](HWND hwnd, WPARAM, LPARAM) -> LRESULT {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        HBRUSH brush = CreateSolidBrush(RGB(200, 100, 50));
        RECT r{0, 0, 40, 40};
        FillRect(dc, &r, brush);
        DeleteObject(brush);
        EndPaint(hwnd, &ps);
        return 0;
    });
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {-600, 200, -300, 400});
    HWND other = TopLevel(WS_POPUP | WS_BORDER | WS_VISIBLE, {50, 50, 150, 100});
    (void)other;
    Platform::HostPumpMessages();
    // One folder per process: the deterministic rerun of this test may run at the same time.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("window-system-tests-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string windowPng = (dir / "window.png").string();
    std::string screenPng = (dir / "screen.png").string();
    ASSERT_TRUE(Platform::HostSaveWindowPng(hwnd, windowPng));
    ASSERT_TRUE(Platform::HostSaveScreenPng(screenPng));
    Platform::Surface window;
    ASSERT_TRUE(Platform::LoadPng(windowPng, window));
    EXPECT_EQ(window.width, 300);
    EXPECT_EQ(window.height, 200);
    POINT client{0, 0};
    ClientToScreen(hwnd, &client);
    // The client's top-left pixel, at its offset inside the window's frame.
    EXPECT_EQ(window.Pixel(client.x + 600, client.y - 200), 0xFFC86432u);
    Platform::Surface screen;
    ASSERT_TRUE(Platform::LoadPng(screenPng, screen));
    EXPECT_EQ(screen.width, 1920 + 1280);
    // The window on the second monitor, at negative coordinates, is on the screen too.
    EXPECT_EQ(screen.Pixel(client.x + 1280 + 5, client.y + 5), 0xFFC86432u);
    std::filesystem::remove_all(dir);
}

} // namespace
