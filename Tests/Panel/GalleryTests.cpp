// Pictures for the resource gallery: a panel window with knobs at several positions, the LED
// buttons in their states, the status displays with a unit's rate and clock, a value tip, and
// the no-device message, saved as PNG files in build/host/resource-gallery.
#include "DrvProp3/StatusDisplays.h"
#include "DrvProp3/ValueTip.h"
#include "PanelFixture.h"
#include "TestControls.h"

#include <cstring>
#include <filesystem>

namespace PanelTest {
namespace {

// A switch drawn in a fixed state.
class ShownSwitch : public CBtnLEDBase
{
public:
    ULONG GetValue() override { return on; }
    BOOL IsDisabledNow() override { return off; }
    ULONG on = 0;
    BOOL off = FALSE;
};

// A panel that shows the no-device message over its background, as the no-device panel does.
class MessagePanel : public TestPanel
{
public:
    UINT GetBackgroundId() override { return 282; }
};

class PanelGallery : public PanelFixture
{
protected:
    static std::string PicturePath(const char* name)
    {
        std::filesystem::create_directories(PANEL_GALLERY_DIR);
        return std::string(PANEL_GALLERY_DIR) + "/" + name;
    }
};

TEST_F(PanelGallery, KnobsSwitchesAndStatusDisplays)
{
    int unit = Plug();
    StartDevices(true);
    CRsVrRR set;
    ASSERT_TRUE(set.LoadImages());
    TestPanel& panel = MakePanel();

    // Five knobs from 0 to 108 (frames 0, 16, 32, 48 and 64).
    TestKnob knobs[5];
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(knobs[i].CreateAt(&panel, POINT{60 + 60 * i, 60}, &set, 700 + i, TRUE));
        knobs[i].limitA = 0;
        knobs[i].limitB = 108;
        knobs[i].steps = 108;
        knobs[i].position = 27 * i;
        knobs[i].SetFrame(knobs[i].FrameOf(knobs[i].position));
    }
    // The switches dark, lit, disabled dark and disabled lit, in both sprite sheets.
    ShownSwitch switches[8];
    for (int i = 0; i < 8; ++i) {
        switches[i].on = i % 2;
        switches[i].off = (i / 2) % 2;
        CBmpClip* clip = i < 4 ? &set.clips[0] : &set.clips[1];
        ASSERT_TRUE(switches[i].CreateAt(&panel, POINT{60 + 40 * i, 140}, clip, 800 + i, TRUE));
        if (switches[i].off) {
            switches[i].EnableWindow(FALSE);
        }
    }
    // The unit at 96 kHz on a locked external clock.
    ASSERT_TRUE(UnitSetRate(&paths_[0], 96000));
    machine_.ExternalClock(unit, true, true);
    Run(1200);
    CDispFreq rate;
    CDispClk clock;
    ASSERT_TRUE(CreateStatusDisplay(&rate, &Record(0), paths_, &panel, POINT{60, 220}, &set.clips[3]));
    ASSERT_TRUE(CreateStatusDisplay(&clock, &Record(0), paths_, &panel, POINT{160, 220}, &set.clips[4]));
    // Every picture of both displays in a row below.
    CDispFreq rates[8];
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(
            CreateStatusDisplay(&rates[i], nullptr, nullptr, &panel, POINT{60 + 70 * i, 260}, &set.clips[3]));
        rates[i].frame = i;
    }
    CDispClk clocks[4];
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(CreateStatusDisplay(&clocks[i], nullptr, nullptr, &panel, POINT{60 + 80 * i, 290},
                                        &set.clips[4]));
        clocks[i].frame = i;
    }
    panel.overlays.push_back([&](HDC dc) {
        DrawStatusCell(&rate, dc);
        DrawStatusCell(&clock, dc);
        for (auto& r : rates) {
            DrawStatusCell(&r, dc);
        }
        for (auto& c : clocks) {
            DrawStatusCell(&c, dc);
        }
    });
    // A value tip under the middle knob.
    CValTip tip;
    tip.BindUnit(&Record(0));
    ASSERT_TRUE(tip.CreateTip(&panel, 900));
    ValueTipBlock& block = Record(0).valueTip;
    std::strcpy(block.text, "+6.0");
    block.x = 60 + 120 + 16;
    block.y = 60 + 32;
    block.owner = ::GetAncestor(panel.GetSafeHwnd(), GA_ROOT);
    FireEvent(Record(0).eventLists, EV_VALUE_TIP);
    panel.Invalidate(FALSE);
    ::RedrawWindow(panel.GetSafeHwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
    Run(60);
    EXPECT_EQ(rate.frame, 2) << "96 kHz";
    EXPECT_EQ(clock.frame, 3) << "locked external clock";
    EXPECT_TRUE(Platform::HostSaveWindowPng(panel.GetSafeHwnd(), PicturePath("panel-controls.png")));

    // The middle knob's value, as pixels: the drawn frame differs from the first knob's.
    COLORREF first = 0;
    COLORREF middle = 0;
    bool differs = false;
    for (int y = 0; y < 32 && !differs; ++y) {
        for (int x = 0; x < 32 && !differs; ++x) {
            Platform::HostWindowPixel(knobs[0].GetSafeHwnd(), x, y, &first);
            Platform::HostWindowPixel(knobs[4].GetSafeHwnd(), x, y, &middle);
            differs = first != middle;
        }
    }
    EXPECT_TRUE(differs) << "frames 0 and 64 look different";

    tip.DestroyWindow();
    for (auto& k : knobs) {
        k.DestroyWindow();
    }
    for (auto& s : switches) {
        s.DestroyWindow();
    }
    rate.Release();
    clock.Release();
}

TEST_F(PanelGallery, TheNoDeviceMessage)
{
    MessagePanel panel;
    ASSERT_TRUE(panel.CreatePanel(&Stage()));
    CDispFontText text;
    ASSERT_TRUE(text.Init(nullptr, 10, 0, 0x000000, 0x989898, 0x25));
    panel.overlays.push_back([&](HDC dc) {
        FillAndDraw(&text, dc, L"The device could not be found.", RECT{71, 166, 509, 234});
    });
    panel.Invalidate(FALSE);
    Run(30);
    COLORREF box = 0;
    ASSERT_TRUE(Platform::HostWindowPixel(panel.GetSafeHwnd(), 75, 170, &box));
    EXPECT_EQ(box, COLORREF(0x989898));
    EXPECT_TRUE(Platform::HostSaveWindowPng(panel.GetSafeHwnd(), PicturePath("panel-no-device.png")));
    panel.DestroyWindow();
}

} // namespace
} // namespace PanelTest
