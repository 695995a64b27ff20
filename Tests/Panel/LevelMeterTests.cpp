// The level meters: the manager reading the unit's level reports and resting without them, the
// bars' fall and holds, the gain-reduction bars' mirror image, the lamps' thresholds and time,
// and the rebinding at EV_UNIT_BOUND.
#include "DrvProp3/LevelMeters.h"
#include "PanelFixture.h"

#include <cmath>

namespace PanelTest {
namespace {

// The reading the device reports for a sine whose peak is peakDb below full scale.
uint16_t ReadingOfSine(double peakDb)
{
    return static_cast<uint16_t>(std::lround(16383.0 * std::pow(10.0, peakDb / 20.0)));
}

class LevelMeters : public PanelFixture
{
protected:
    void Start(bool ticks)
    {
        unit_ = Plug();
        StartDevices(ticks);
        ASSERT_TRUE(LoadMeterImages(&clips_));
        panel_ = &MakePanel();
        Devices().currentUnit = 0;
    }
    void TearDown() override
    {
        bar_.Destroy();
        gain_.Destroy();
        lamp_.Destroy();
        lamp0_.Destroy();
        manager_.UnbindManager();
        PanelFixture::TearDown();
    }
    void CreateMeters()
    {
        bar_.topZone = 4;
        bar_.bottomZone = 5;
        ASSERT_TRUE(bar_.CreateMeter(&Record(0), &clips_.channel, &manager_, METER_PREAMP_1, panel_, 600,
                                     RECT{117, 56, 124, 129}));
        gain_.topZone = 4;
        gain_.bottomZone = 5;
        ASSERT_TRUE(gain_.CreateMeter(&Record(0), &clips_.gainRed, &manager_, METER_GR_1, panel_, 601,
                                      RECT{243, 56, 250, 129}));
        ASSERT_TRUE(lamp_.CreateMeter(&Record(0), &clips_.lamp, &manager_, METER_PREAMP_1, panel_, 602,
                                      RECT{117, 48, 124, 53}));
        ASSERT_TRUE(lamp0_.CreateMeter(&Record(0), &clips_.lamp, &manager_, METER_PREAMP_1, panel_, 603,
                                       RECT{507, 66, 514, 71}));
    }
    void SetLevels(uint16_t preamp, uint16_t gainReduction)
    {
        Memory(unit_).SetLevels(
            {preamp, preamp, preamp, preamp, preamp, preamp, gainReduction, gainReduction});
    }
    // The manager's channel as a test sets it (metering not enabled, so nothing rests it).
    void Hand(int channel, double db) { manager_.channels[channel].levelDb = db; }
    void Ticks(int n, CMeter& meter)
    {
        for (int i = 0; i < n; ++i) {
            meter.OnTick();
        }
    }

    int unit_ = 0;
    MeterClips clips_;
    TestPanel* panel_ = nullptr;
    CDevLvMtrMgr manager_;
    CLvlMtr bar_;
    CGrMtr gain_;
    CPeakMtrM2dB lamp_;
    CPeakMtr0dB lamp0_;
};

TEST_F(LevelMeters, ASineOnAnInputMovesTheBarToItsHeight)
{
    Start(true);
    // The compressor reduces by 6 dB from the start (a reading of 0 would be -96 dB).
    SetLevels(0, ReadingOfSine(-6.0));
    ASSERT_TRUE(manager_.BindManager(&Record(0)));
    CreateMeters();
    Run(100);
    EXPECT_TRUE(Memory(unit_).MeteringOn());
    struct Case
    {
        double peakDb;
        bool m2Lamp;
        bool zeroLamp;
    };
    const Case cases[] = {{-12.0, false, false}, {-1.0, true, false}, {0.0, true, true}};
    for (const Case& c : cases) {
        uint16_t reading = ReadingOfSine(c.peakDb);
        SetLevels(reading, ReadingOfSine(-6.0));
        Run(600);
        double db = MeterReadingDb(reading);
        EXPECT_DOUBLE_EQ(manager_.GetLevel(METER_PREAMP_1), db) << c.peakDb;
        EXPECT_DOUBLE_EQ(bar_.levelDb, db) << c.peakDb;
        EXPECT_DOUBLE_EQ(bar_.holdDb, db) << "the hold latches on a rising level";
        EXPECT_EQ(LevelBarLitFrom({73, 4, 5}, bar_.levelDb), LevelBarLitFrom({73, 4, 5}, db));
        EXPECT_EQ(lamp_.lit, c.m2Lamp ? 1u : 0u) << c.peakDb;
        EXPECT_EQ(lamp0_.lit, c.zeroLamp ? 1u : 0u) << c.peakDb;
        EXPECT_NEAR(gain_.levelDb, MeterReadingDb(ReadingOfSine(-6.0)), 1e-9);
    }
    // -12 dB lights the bar from row 36 - the scale's entry near -12.04 - to the bottom.
    EXPECT_EQ(LevelBarLitFrom({73, 4, 5}, MeterReadingDb(ReadingOfSine(-12.0))), 36);
    // Full scale: the whole bar lit.
    EXPECT_EQ(LevelBarLitFrom({73, 4, 5}, bar_.levelDb), 0);
}

TEST_F(LevelMeters, WithoutReportsTheLevelsRestAfter17Ticks)
{
    Start(false);
    ASSERT_TRUE(manager_.BindManager(&Record(0)));
    SetLevels(ReadingOfSine(-10.0), ReadingOfSine(-8.0));
    Run(200);
    ASSERT_NEAR(manager_.GetLevel(METER_PREAMP_2), -10.0, 0.01);
    // The unit stops reporting; the manager still counts on.
    ASSERT_TRUE(UnitParam(Record(0).devicePath, PARAM_SET_METERING, 0));
    Run(200);
    for (int tick = 1; tick <= 16; ++tick) {
        manager_.OnTick();
    }
    EXPECT_NEAR(manager_.GetLevel(METER_PREAMP_2), -10.0, 0.01) << "still the last reading after 16 ticks";
    manager_.OnTick();
    for (int ch = 0; ch < 6; ++ch) {
        EXPECT_EQ(manager_.GetLevel(ch), -96.0) << ch;
    }
    EXPECT_EQ(manager_.GetLevel(METER_GR_1), 0.0);
    EXPECT_EQ(manager_.GetLevel(METER_GR_2), 0.0);
    EXPECT_EQ(manager_.GetLevel(8), -96.0) << "a channel outside 0-7";
    EXPECT_EQ(manager_.GetLevel(-1), -96.0);
}

TEST_F(LevelMeters, BarsFallAndHoldsKeepTheirLevelFor50Ticks)
{
    Start(false);
    CreateMeters();
    Hand(METER_PREAMP_1, -10.0);
    Hand(METER_GR_1, -12.0);
    Ticks(1, bar_);
    Ticks(1, gain_);
    ASSERT_EQ(bar_.levelDb, -10.0);
    ASSERT_EQ(gain_.levelDb, -12.0);
    Hand(METER_PREAMP_1, -96.0);
    Hand(METER_GR_1, 0.0);
    // The bars fall (the gain bar rises) 0.72 dB per tick; the holds stay for 50 ticks.
    Ticks(1, bar_);
    Ticks(1, gain_);
    EXPECT_NEAR(bar_.levelDb, -10.72, 1e-9);
    EXPECT_NEAR(gain_.levelDb, -11.28, 1e-9);
    Ticks(48, bar_);
    Ticks(48, gain_);
    EXPECT_EQ(bar_.holdDb, -10.0) << "held through tick 49";
    EXPECT_EQ(gain_.holdDb, -12.0);
    Ticks(1, bar_);
    Ticks(1, gain_);
    EXPECT_NEAR(bar_.holdDb, -10.72, 1e-9) << "falls from the 50th tick";
    EXPECT_NEAR(gain_.holdDb, -11.28, 1e-9);
    Ticks(1, bar_);
    EXPECT_NEAR(bar_.holdDb, -11.44, 1e-9);
    // The gain bar rests at 0 dB: the reduction is gone and nothing is lit.
    Ticks(30, gain_);
    EXPECT_EQ(gain_.levelDb, 0.0);
    EXPECT_EQ(GainBarLitTo({73, 4, 5}, gain_.levelDb), 0);
}

TEST_F(LevelMeters, AFallingHoldLatchesAgainOnTheReading)
{
    Start(false);
    CreateMeters();
    Hand(METER_PREAMP_1, -10.0);
    Ticks(1, bar_);
    Hand(METER_PREAMP_1, -12.0);
    // The hold falls 0.72 dB a tick from the 50th tick on and meets the reading at -12 dB.
    Ticks(50, bar_);
    EXPECT_NEAR(bar_.holdDb, -10.72, 1e-9);
    Ticks(1, bar_);
    EXPECT_NEAR(bar_.holdDb, -11.44, 1e-9);
    Ticks(1, bar_);
    EXPECT_EQ(bar_.holdDb, -12.0);
    EXPECT_EQ(bar_.holdTicks, CMeter::kHoldTicks);
}

TEST_F(LevelMeters, LampThresholdsAndTime)
{
    Start(false);
    CreateMeters();
    struct Case
    {
        LONG reading;
        ULONG m2Lit;
        ULONG zeroLit;
    };
    const Case cases[] = {{13013, 0, 0}, {13014, 1, 0}, {16383, 1, 1}};
    for (const Case& c : cases) {
        lamp_.litTicks = lamp0_.litTicks = 0;
        Hand(METER_PREAMP_1, MeterReadingDb(c.reading));
        Ticks(1, lamp_);
        Ticks(1, lamp0_);
        EXPECT_EQ(lamp_.lit, c.m2Lit) << c.reading;
        EXPECT_EQ(lamp0_.lit, c.zeroLit) << c.reading;
    }
    // Lit at the last reading at or above -2 dB; dark 100 ticks later.
    Hand(METER_PREAMP_1, MeterReadingDb(13014));
    Ticks(1, lamp_);
    Hand(METER_PREAMP_1, -20.0);
    Ticks(99, lamp_);
    EXPECT_EQ(lamp_.lit, 1u);
    Ticks(1, lamp_);
    EXPECT_EQ(lamp_.lit, 0u);
}

TEST_F(LevelMeters, UnitBoundSwitchesMeteringOffAndOnAndReads)
{
    Start(false);
    ASSERT_TRUE(manager_.BindManager(&Record(0)));
    CreateMeters();
    SetLevels(ReadingOfSine(-20.0), 16383);
    Run(200);
    uint64_t applied = Memory(unit_).Counters().applied;
    manager_.channels[0].levelDb = -50.0;
    FireEvent(Devices().stageLists, EV_UNIT_BOUND);
    Run(100);
    EXPECT_EQ(Memory(unit_).Counters().applied, applied + 2) << "SET_METERING 0, then 1";
    EXPECT_TRUE(Memory(unit_).MeteringOn());
    EXPECT_NEAR(manager_.GetLevel(0), -20.0, 0.01) << "read at once";
    EXPECT_EQ(manager_.unit, &Record(0));
    EXPECT_EQ(manager_.meteringEnabled, 1u);
    EXPECT_EQ(bar_.holdTicks, CMeter::kHoldTicks) << "reset, then updated from the reading";
    EXPECT_EQ(Record(0).eventLists[EV_LEVELS].GetCount(), 1) << "bound once";
}

TEST_F(LevelMeters, AFailedSwitchLeavesMeteringDisabled)
{
    Start(false);
    // A record whose path names no unit: SET_METERING cannot be sent.
    UnitRecord& absent = Record(3);
    EXPECT_FALSE(manager_.BindManager(&absent));
    EXPECT_EQ(manager_.meteringEnabled, 0u);
    for (int i = 0; i < 40; ++i) {
        manager_.OnTick();
    }
    manager_.OnLevels();
    EXPECT_EQ(manager_.quietMs, 0) << "neither reads nor rests";
    EXPECT_FALSE(manager_.BindManager(nullptr));
}

} // namespace
} // namespace PanelTest
