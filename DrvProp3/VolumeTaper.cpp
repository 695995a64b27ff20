// The volume taper: the table is built once from its fixed rows by a monotone cubic (each
// interior slope the harmonic mean of its neighbouring secants), which passes every row exactly,
// rises strictly and falls smoothly in dB per position from the bottom to the top.
#include "DrvProp3/VolumeTaper.h"

#include <math.h>
#include <stdio.h>

namespace {

struct TaperRow
{
    int position;
    LONG gain;
};

constexpr TaperRow kRows[] = {
    {0, 0},         {1, 23},        {2, 64},         {3, 188},        {4, 377},
    {64, 13796},    {128, 33774},   {256, 101647},   {384, 236556},   {512, 504712},
    {576, 725890},  {640, 1037716}, {704, 1477344},  {768, 2097152},  {832, 2970987},
    {896, 4202960}, {960, 5939854}, {1000, 7370579}, {1023, 8343520}, {1024, 8388607},
};
constexpr int kRowCount = sizeof(kRows) / sizeof(kRows[0]);

constexpr LONG kSnap[kSnapGains] = {8388607, 4184368, 2097152, 1051065, 526780,
                                    264015,  132321,  66317,   33237,   0};
constexpr LONG kSnapThreshold = 5941974;

double Secant(int i)
{
    return static_cast<double>(kRows[i + 1].gain - kRows[i].gain) /
           static_cast<double>(kRows[i + 1].position - kRows[i].position);
}

double SlopeAt(int i)
{
    if (i == 0) {
        return Secant(0);
    }
    if (i == kRowCount - 1) {
        return Secant(kRowCount - 2);
    }
    double a = Secant(i - 1);
    double b = Secant(i);
    double ha = kRows[i].position - kRows[i - 1].position;
    double hb = kRows[i + 1].position - kRows[i].position;
    // Weighted harmonic mean (Fritsch-Butland): stays between the secants, so the curve rises.
    return (ha + hb) * 3.0 / ((2.0 * hb + ha) / a + (hb + 2.0 * ha) / b);
}

struct Taper
{
    LONG gain[kTaperPositions];

    Taper()
    {
        for (int r = 0; r + 1 < kRowCount; ++r) {
            int p0 = kRows[r].position;
            int p1 = kRows[r + 1].position;
            double h = p1 - p0;
            double y0 = kRows[r].gain;
            double y1 = kRows[r + 1].gain;
            double m0 = SlopeAt(r) * h;
            double m1 = SlopeAt(r + 1) * h;
            for (int p = p0; p < p1; ++p) {
                double t = (p - p0) / h;
                double t2 = t * t;
                double t3 = t2 * t;
                double y = (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * y1 +
                           (t3 - t2) * m1;
                gain[p] = static_cast<LONG>(lround(y));
            }
        }
        gain[kTaperPositions - 1] = kRows[kRowCount - 1].gain;
    }
};

const Taper& Table()
{
    static const Taper table;
    return table;
}

} // namespace

LONG TaperGain(int position)
{
    if (position < 0 || position >= kTaperPositions) {
        return 0;
    }
    return Table().gain[position];
}

int TaperPosition(LONG gain)
{
    const LONG* t = Table().gain;
    if (gain <= t[0]) {
        return 0;
    }
    if (gain >= t[kTaperPositions - 1]) {
        return kTaperPositions - 1;
    }
    int i = 0;
    for (int bit = 512; bit >= 1; bit >>= 1) {
        if (t[i + bit] <= gain) {
            i += bit;
        }
    }
    return gain - t[i] < t[i + 1] - gain ? i : i + 1;
}

LONG SnapGain(LONG gain)
{
    for (int k = 0; k < kSnapGains - 1; ++k) {
        if (gain >= (kSnapThreshold >> k)) {
            return kSnap[k];
        }
    }
    return kSnap[kSnapGains - 1];
}

LONG SnapGainAt(int k)
{
    return k >= 0 && k < kSnapGains ? kSnap[k] : 0;
}

void FormatGainText(LONG gain, char* text, size_t size)
{
    // A negative gain cannot come from the taper; it reads as silence rather than "nan".
    float db = gain > 0 ? 20.0f * log10f(static_cast<float>(gain) / static_cast<float>(kGainUnity)) : -100.0f;
    if (gain <= 0 || db <= -100.0f) {
        snprintf(text, size, "-INF");
    } else if (gain == kGainUnity) {
        snprintf(text, size, "  0.0");
    } else if (gain > kGainUnity) {
        snprintf(text, size, "+%2.1f", static_cast<double>(db));
    } else {
        snprintf(text, size, "%2.1f", static_cast<double>(db));
    }
}
