// The mixer panel bound to a unit whose inputs carry a sine: the unit measures its level reports
// on its own signal, and the bars, holds and lamps on the screen follow them in virtual time.
// Rows are read off the painted windows (where the image's lit and unlit columns differ) and
// compared with the rows the meter scale gives.
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/MeterScale.h"
#include "PanelFixture.h"

#include <functional>
#include <vector>

namespace PanelTest {
namespace {

// Sine peaks (24-bit) and the rows of a 73-pixel bar (zones 4 and 5) they light from, worked
// out from the scale tables: the reading is the peak >> 9, 16383 for full scale.
constexpr int32_t kMinus6 = 0x400000;    // reading 8192, -6.02 dB: row 20
constexpr int32_t kMinus12 = 0x200000;   // 4096, -12.04 dB: row 36
constexpr int32_t kMinus20 = 838861;     // 1638, -20.00 dB: row 47
constexpr int32_t kClipping = 0x1000000; // clipped to full scale: every row

enum class Row
{
    Unlit,
    Lit,
    Unknown, // the image's two columns agree there
};

class PanelOnASine : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        machine_.SilenceInputs(unit_);
        StartDevices(true);
        Run(100);
        Devices().currentUnit = 0;
        mixer_ = std::make_unique<CCplPnl>();
        mixer_->AttachUnit(&Record(0));
        ASSERT_TRUE(mixer_->LoadBackground());
        SIZE s = mixer_->GetSize();
        ASSERT_TRUE(mixer_->CreateChild(512, RECT{0, 0, s.cx, s.cy}, &Stage(), TRUE));
        mixer_->unitPaths = paths_;
        ASSERT_TRUE(mixer_->CreateControls());
        Run(100);
        ASSERT_TRUE(Memory(unit_).MeteringOn());
    }
    void TearDown() override
    {
        if (mixer_ != nullptr && mixer_->m_hWnd != nullptr) {
            mixer_->DestroyWindow();
        }
        mixer_.reset();
        PanelFixture::TearDown();
    }
    // Each row of the meter's window at x = 3: its image's lit or unlit column.
    static std::vector<Row> Rows(CMeter& meter)
    {
        std::vector<Row> rows;
        HDC dc = ::CreateCompatibleDC(nullptr);
        HGDIOBJ old = ::SelectObject(dc, static_cast<HBITMAP>(*meter.image));
        for (int y = 0; y < meter.height; ++y) {
            COLORREF shown = 0;
            EXPECT_TRUE(Platform::HostWindowPixel(meter.GetSafeHwnd(), 3, y, &shown));
            COLORREF lit = ::GetPixel(dc, 3, y);
            COLORREF unlit = ::GetPixel(dc, 3 + meter.width, y);
            rows.push_back(lit == unlit ? Row::Unknown : shown == lit ? Row::Lit : Row::Unlit);
        }
        ::SelectObject(dc, old);
        ::DeleteDC(dc);
        return rows;
    }
    // Every row of the window that tells its columns apart is lit exactly where `lit` says.
    static void ExpectRows(CMeter& meter, const std::function<bool(int)>& lit)
    {
        std::vector<Row> rows = Rows(meter);
        int known = 0;
        for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
            if (rows[y] != Row::Unknown) {
                ++known;
                EXPECT_EQ(rows[y] == Row::Lit, lit(y)) << "row " << y;
            }
        }
        EXPECT_GT(known, meter.height / 3) << "the image's columns differ in enough rows";
    }
    // A level bar lit from row `from` (its height: none), as the scale places its level and
    // as painted; the hold line's two rows are lit too.
    static void ExpectBar(CLvlMtr& bar, int from)
    {
        MeterBarGeometry g = {bar.height, bar.topZone, bar.bottomZone};
        EXPECT_EQ(LevelBarLitFrom(g, bar.levelDb), from);
        int hold = LevelBarHoldRow(g, bar.holdDb);
        ExpectRows(bar, [from, hold](int y) {
            return y >= from || (hold != kMeterNoLine && y - hold < 2 && y >= hold);
        });
    }
    // A gain-reduction bar lit from the top to row `to` - 1 (0: none).
    static void ExpectGainBar(CGrMtr& bar, int to)
    {
        MeterBarGeometry g = {bar.height, bar.topZone, bar.bottomZone};
        EXPECT_EQ(GainBarLitTo(g, bar.levelDb), to);
        int hold = GainBarHoldRow(g, bar.holdDb);
        ExpectRows(
            bar, [to, hold](int y) { return y < to || (hold != kMeterNoLine && y >= hold && y - hold < 2); });
    }
    static void ExpectLamp(CPeakMtrBase& lamp, bool lit)
    {
        EXPECT_EQ(lamp.lit, lit ? 1u : 0u);
        ExpectRows(lamp, [lit](int) { return lit; });
    }
    void Ticks(int ticks) { Run(static_cast<unsigned>(ticks) * 30); }

    int unit_ = 0;
    std::unique_ptr<CCplPnl> mixer_;
};

// Rising sines on input 1 light its bar to the scale's row with the hold on the level, the
// compressor (off) passes them to its output's bar, and the -2 dB lamps light at full scale
// only; input 2 keeps its own level, the mixer outputs (nothing plays) and the gain-reduction
// bars stay dark. Then the signal stops: the hold stays at the top for 50 ticks and then falls,
// and the lamp stays lit for 100 ticks.
TEST_F(PanelOnASine, TheBarsHoldsAndLampsFollowTheSignal)
{
    CCplPnl& p = *mixer_;
    machine_.InputSine(unit_, 1, 1000, kMinus12);
    struct Case
    {
        const char* name;
        int32_t peak;
        int row;
        bool lamp;
    };
    const Case cases[] = {
        {"-20 dBFS", kMinus20, 47, false},
        {"-6 dBFS", kMinus6, 20, false},
        {"clipping", kClipping, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine_.InputSine(unit_, 0, 1000, c.peak);
        Ticks(20);
        ExpectBar(p.levelBars[0], c.row);
        EXPECT_EQ(p.levelBars[0].holdDb, p.levelBars[0].levelDb) << "the hold latched on the rising level";
        ExpectBar(p.levelBars[2], c.row); // the compressor's output
        ExpectBar(p.levelBars[1], 36);    // input 2
        ExpectBar(p.levelBars[4], 87);    // mixer output 1
        ExpectBar(p.levelBars[5], 87);
        ExpectGainBar(p.gainBars[0], 0);
        ExpectGainBar(p.gainBars[1], 0);
        ExpectLamp(p.lampsM2[0], c.lamp);
        ExpectLamp(p.lampsM2[2], c.lamp);
        ExpectLamp(p.lampsM2[1], false);
    }

    machine_.InputSine(unit_, 0, 1000, 0);
    CLvlMtr& bar = p.levelBars[0];
    MeterBarGeometry g = {bar.height, bar.topZone, bar.bottomZone};
    Ticks(40);
    EXPECT_EQ(bar.holdDb, 0.0) << "still holding after 40 ticks";
    EXPECT_EQ(LevelBarHoldRow(g, bar.holdDb), 0);
    EXPECT_LT(bar.levelDb, -20.0) << "the bar fell 0.72 dB a tick";
    ExpectBar(bar, LevelBarLitFrom(g, bar.levelDb));
    Ticks(30);
    EXPECT_LT(bar.holdDb, 0.0) << "falling after 50 ticks";
    EXPECT_GT(bar.holdDb, -20 * 0.72) << "0.72 dB a tick, for at most 20 ticks";
    EXPECT_GT(LevelBarHoldRow(g, bar.holdDb), 0);
    ExpectLamp(p.lampsM2[0], true);
    Ticks(20);
    ExpectLamp(p.lampsM2[0], true); // 90 ticks after
    Ticks(30);
    ExpectLamp(p.lampsM2[0], false); // 100 ticks after the last loud reading
    ExpectBar(p.levelBars[1], 36);   // input 2 goes on
}

// The compressor switched on at the unit: its output bar and its gain-reduction bar show the
// static curve on a -6 dBFS sine (1:4 above -20 dB with +6 dB of gain, then an infinite ratio
// at 0 dB of gain: the output falls to -20 dB and the reduction deepens to 13.98 dB).
TEST_F(PanelOnASine, TheCompressorsCurveShowsOnItsMeters)
{
    CCplPnl& p = *mixer_;
    machine_.InputSine(unit_, 0, 1000, kMinus6);
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::CompOn0, 1));
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Threshold0, 30));
    struct Case
    {
        const char* name;
        uint32_t ratio;
        uint32_t gain;
        int outputRow;
        int reductionRows;
    };
    const Case cases[] = {
        // Out 4888 (-10.51 dB), reduction 4900 (-10.48 dB).
        {"1:4, +6 dB", 5, 56, 32, 32},
        // Out 1638 (-20.00 dB), reduction 3277 (-13.98 dB).
        {"1:INF, 0 dB", 8, 50, 47, 39},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Ratio0, c.ratio));
        ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::CompGain0, c.gain));
        Ticks(30);
        ExpectBar(p.levelBars[0], 20); // the input before the compressor
        ExpectBar(p.levelBars[2], c.outputRow);
        ExpectGainBar(p.gainBars[0], c.reductionRows);
        ExpectGainBar(p.gainBars[1], 0); // channel 2's compressor is off
    }
}

} // namespace
} // namespace PanelTest
