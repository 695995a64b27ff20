// The meter scale tables and the positions and rows they give.
#include "DrvProp3/MeterScale.h"

#include <math.h>

namespace {

double Round6(double v)
{
    // For example, amplitude 8192 gives 20 * log10(0.5) = -6.0206 after rounding.
    return round(v * 1e6) / 1e6;
}

double DbOfAmplitude(double a)
{
    return Round6(20.0 * log10(a / 16384.0));
}

// The amplitude of a nominal level, rounded up to the next whole step of 1/16384.
double AmplitudeOf(double db)
{
    // For -6 dB, 16384 * 10^(-0.3) is about 8211.5, so the amplitude is 8212.
    return ceil(16384.0 * pow(10.0, db / 20.0));
}

struct Tables
{
    double main[kMeterScaleMainEntries];
    double top[kMeterScaleTopEntries];

    Tables()
    {
        // Four stretches of 64 entries with halving steps: -48 by 0.375, -24 by 0.1875, -12 by
        // 0.09375 and -6 by 0.0625; each ends where the next starts, and entry 255 is at -2.0625
        // nominal.
        for (int i = 0; i < 256; ++i) {
            double nominal;
            if (i < 64) {
                nominal = -48.0 + 0.375 * i;
            } else if (i < 128) {
                nominal = -24.0 + 0.1875 * (i - 64);
            } else if (i < 192) {
                nominal = -12.0 + 0.09375 * (i - 128);
            } else {
                nominal = -6.0 + 0.0625 * (i - 192);
            }
            main[i] = DbOfAmplitude(AmplitudeOf(nominal));
        }
        // The first entry of each stretch is the exact power of two it starts at.
        main[0] = DbOfAmplitude(64.0);
        main[64] = DbOfAmplitude(1024.0);
        main[128] = DbOfAmplitude(4096.0);
        main[192] = DbOfAmplitude(8192.0);
        // Entry 256 closes the main table at exactly -2 dB, the value the top table starts with.
        main[256] = -2.0;
        top[0] = -2.0;
        for (int i = 1; i < kMeterScaleTopEntries; ++i) {
            // Entries 1 to 32 step 0.0625 dB from -2, so entry 32 is near -0.0625 dB and no entry
            // lies between it and 0 dB.
            top[i] = DbOfAmplitude(AmplitudeOf(-2.0 + 0.0625 * (i - 1)));
        }
    }
};

const Tables& TheTables()
{
    static const Tables tables;
    return tables;
}

// The largest index in [0, last) whose entry is at most v (entries[0] <= v < entries[last]).
int Floor(const double* entries, int last, double v)
{
    int low = 0;
    int high = last;
    // Keeps entries[low] <= v < entries[high]; both callers first rule out v below entries[0] or
    // at or above entries[last].
    while (high - low > 1) {
        int mid = (low + high) / 2;
        if (entries[mid] <= v) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return low;
}

int Trunc(double v)
{
    return static_cast<int>(v); // toward zero
}

} // namespace

const double* MeterScaleMain()
{
    return TheTables().main;
}

const double* MeterScaleTop()
{
    return TheTables().top;
}

int MeterMainPosition(double db)
{
    const double* s = MeterScaleMain();
    if (db < s[0]) {
        return 0;
    }
    if (db > s[256]) {
        return kMeterAbove;
    }
    if (db == s[256]) {
        return 257;
    }
    int i = Floor(s, 256, db);
    // i is the 0-based entry below, so i + 1 is that entry's 1-based position and i + 2 the upper
    // one's; equal distances choose the upper.
    return db - s[i] < s[i + 1] - db ? i + 1 : i + 2;
}

int MeterTopPosition(double db)
{
    const double* t = MeterScaleTop();
    if (db >= 0.0) {
        return kMeterFull;
    }
    if (db <= t[0]) {
        return 0;
    }
    if (db >= t[32]) {
        return 32;
    }
    int i = Floor(t, 32, db);
    // Unlike the main table, this answers 0-based indexes, and a tie also goes to the upper entry.
    return db - t[i] >= t[i + 1] - db ? i + 1 : i;
}

namespace {

// The level bar's row for a level, -1 for nothing lit, 0 for all.
int LevelRow(const MeterBarGeometry& g, double db)
{
    // Example: height 200 with zones 20 and 10 gives m = 170; position 129 then gives row 20 + 170
    // - Trunc(85.5) = 105.
    int m = g.height - g.topZone - g.bottomZone;
    int p = MeterMainPosition(db);
    if (p == 0) {
        return -1;
    }
    if (p != kMeterAbove) {
        return g.topZone + m - Trunc((p - 1) * m / 256.0 + 0.5);
    }
    int q = MeterTopPosition(db);
    if (q == kMeterFull) {
        return 0;
    }
    // With topZone 20, top position 32 gives row 20 - Trunc(19.375) = 1.
    return g.topZone - Trunc((q - 1) * g.topZone / 32.0);
}

int GainTopRow(const MeterBarGeometry& g, int q)
{
    return g.topZone - Trunc(g.topZone * q / 32.0 + 0.5);
}

} // namespace

int LevelBarLitFrom(const MeterBarGeometry& g, double db)
{
    int y = LevelRow(g, db);
    // Nothing lit maps to the bar's height, an empty range of rows.
    return y < 0 ? g.height : y;
}

int LevelBarHoldRow(const MeterBarGeometry& g, double holdDb)
{
    if (holdDb >= 0.0) {
        return 0;
    }
    int y = LevelRow(g, holdDb);
    return y < 0 ? kMeterNoLine : y;
}

int GainBarLitTo(const MeterBarGeometry& g, double db)
{
    int m = g.height - g.topZone - g.bottomZone;
    int p = MeterMainPosition(db);
    if (p == 0) {
        // Below the scale the whole bar is lit, rows 0 to height - 1.
        return g.height;
    }
    if (p != kMeterAbove) {
        return g.height - g.bottomZone - Trunc((p - 1) * m / 256.0 + 0.5);
    }
    int q = MeterTopPosition(db);
    // Both the lowest top entry and 0 dB or above light nothing; 0 dB is where the gain-reduction
    // channels rest.
    if (q == 0 || q == kMeterFull) {
        return 0;
    }
    int y = GainTopRow(g, q);
    // A level inside the top zone always lights at least row 0.
    return y < 1 ? 1 : y;
}

int GainBarHoldRow(const MeterBarGeometry& g, double holdDb)
{
    int m = g.height - g.topZone - g.bottomZone;
    int p = MeterMainPosition(holdDb);
    int y;
    if (p == 0) {
        y = g.height;
    } else if (p != kMeterAbove) {
        y = g.height - g.bottomZone - Trunc((p - 1) * m / 256.0 + 0.5);
    } else {
        int q = MeterTopPosition(holdDb);
        if (q == 0 || q == kMeterFull) {
            return kMeterNoLine;
        }
        y = GainTopRow(g, q);
    }
    // The line takes rows y - 2 and y - 1, so an answer of 2 or less gives no line.
    return y > 2 ? y - 2 : kMeterNoLine;
}
