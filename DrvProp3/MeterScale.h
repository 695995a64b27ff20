// Where a level in dB falls on a meter bar: the two scale tables (the main scale up to -2 dB and
// the top scale from -2 dB to 0 dB), the nearest-entry positions on them, and the rows of a bar
// that are lit for a level and for its hold line.
#pragma once

constexpr int kMeterScaleMainEntries = 257;
constexpr int kMeterScaleTopEntries = 33;
// Positions that lie off the tables.
constexpr int kMeterAbove = 258; // main position above -2 dB
constexpr int kMeterFull = 33;   // top position at or above 0 dB
constexpr int kMeterNoLine = -1;

// The tables, ascending, built once.
const double* MeterScaleMain();
const double* MeterScaleTop();

// 0 below the scale, 1-257 the 1-based nearest entry (a tie goes to the upper one), or kMeterAbove.
int MeterMainPosition(double db);
// For a level above -2 dB: 0-32 the nearest entry of the top table, or kMeterFull at 0 dB.
int MeterTopPosition(double db);

// The geometry of one bar: height, top and bottom zones (the main zone is between them).
struct MeterBarGeometry
{
    int height;
    int topZone;
    int bottomZone;
};

// A level bar: lit from the answered row to the bottom (height when nothing is lit).
int LevelBarLitFrom(const MeterBarGeometry& g, double db);
// A level bar's hold line: its first row (the line is two rows), or kMeterNoLine.
int LevelBarHoldRow(const MeterBarGeometry& g, double holdDb);
// A gain-reduction bar: lit from row 0 to the answered row - 1 (0 when nothing is lit).
int GainBarLitTo(const MeterBarGeometry& g, double db);
// A gain-reduction bar's hold line: its first row (rows y' - 2 and y' - 1), or kMeterNoLine.
int GainBarHoldRow(const MeterBarGeometry& g, double holdDb);
