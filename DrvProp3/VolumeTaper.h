// The volume knob's value model: the 1025-entry taper from knob position to 24-bit gain, the
// look-up back from a gain, the Ctrl snap gains and the dB text of the value tip.
#pragma once

#include <windows.h>

constexpr int kTaperPositions = 1025;
constexpr LONG kGainUnity = 0x200000; // 0 dB
constexpr LONG kGainMax = 0x7FFFFF;   // +12.04 dB
constexpr int kSnapGains = 10;

// The gain sent for position 0..1024; 0 for a position outside.
LONG TaperGain(int position);
// The position of a gain: the nearest table entry, a gain half-way between two going up.
int TaperPosition(LONG gain);
// The Ctrl snap: the first k with gain >= (5941974 >> k) gives snap gain k, else 0 (-INF).
LONG SnapGain(LONG gain);
// Snap gain k (0..9), from +12 dB down to -INF in 6 dB steps.
LONG SnapGainAt(int k);
// The tip text of a gain into text (at least 10 characters): "-INF", "  0.0", "+x.x" or "x.x".
void FormatGainText(LONG gain, char* text, size_t size);
