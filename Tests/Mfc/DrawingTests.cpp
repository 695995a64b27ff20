// Drawing helpers: a window painting through CPaintDC and the double-buffer helper CMemDC, read
// back from the window's pixels.
#include "MfcTestSupport.h"

using namespace MfcTests;

namespace {

// OnPaint fills through a CMemDC over (10,10)-(50,40), so only that part of the blue fill lands.
// The buffer is destroyed before dc, so its copy reaches the window while the paint DC is still
// valid.
class Meter : public CWnd
{
public:
    void OnPaint()
    {
        CPaintDC dc(this);
        CRect client;
        GetClientRect(&client);
        CMemDC buffer(dc, CRect(10, 10, 50, 40));
        // In the target's coordinates: the buffer covers (10,10)-(50,40) only.
        buffer.GetDC().FillSolidRect(CRect(0, 0, 100, 100), RGB(0, 0, 255));
        buffer.GetDC().FillSolidRect(CRect(20, 20, 30, 30), RGB(255, 0, 0));
        ++paints;
    }
    int paints = 0;

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Meter, CWnd)
ON_WM_PAINT()
END_MESSAGE_MAP()

class Drawing : public MfcTest
{
};

TEST_F(Drawing, DoubleBufferLandsAtItsRectangle)
{
    Meter meter;
    ASSERT_TRUE(
        meter.CreateEx(0, nullptr, L"Meter", WS_POPUP | WS_VISIBLE, 100, 100, 80, 60, nullptr, nullptr));
    meter.Invalidate();
    // UpdateWindow sends the paint at once, so the pixels are ready before the probes.
    meter.UpdateWindow();
    EXPECT_GE(meter.paints, 1);
    CClientDC dc(&meter);
    struct Probe
    {
        int x, y;
        COLORREF expected;
    };
    // Edges are inclusive at (10,10) and (49,39) and exclusive at (50,40). The red square covers
    // 20 to 29, so (30,30) is blue.
    const Probe probes[] = {
        {10, 10, RGB(0, 0, 255)}, {49, 39, RGB(0, 0, 255)}, {20, 20, RGB(255, 0, 0)},
        {29, 29, RGB(255, 0, 0)}, {30, 30, RGB(0, 0, 255)},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(GetPixel(dc, p.x, p.y), p.expected) << p.x << "," << p.y;
    }
    EXPECT_NE(GetPixel(dc, 50, 40), RGB(0, 0, 255)) << "nothing outside the rectangle";
    EXPECT_NE(GetPixel(dc, 5, 5), RGB(0, 0, 255));
    meter.DestroyWindow();
}

} // namespace
