// The label texts of the compressor knobs: dB rows (row r is r - 70 dB, row 0 "-INF "), attack
// and release times, ratios. A position outside its table reads "???".
#pragma once

const char* DbLabel(int row);
const char* AttackLabel(int position);
const char* ReleaseLabel(int position);
const char* RatioLabel(int position);
