// The compressor knobs' label tables, built once as five-character dB rows and fixed lists.
#include "DrvProp3/CompLabels.h"

#include <stdio.h>

namespace {

// Row 0 is "-INF " and rows 1 to 94 are -69 dB to +24 dB; row 94 is the gain knob's top (74 + 20).
constexpr int kDbRows = 95;

struct DbRows
{
    char text[kDbRows][6];

    DbRows()
    {
        snprintf(text[0], sizeof(text[0]), "-INF ");
        for (int r = 1; r < kDbRows; ++r) {
            // Every row is five characters plus the terminator: "-45.0" for -69 to -10 dB, "- 9.0"
            // for -9 to -1 dB, and "  0.0" or " 24.0" for 0 to 24 dB.
            int db = r - 70;
            if (db <= -10) {
                snprintf(text[r], sizeof(text[r]), "%d.0", db);
            } else if (db < 0) {
                // The minus sign stays in the first column, a blank before the digit.
                snprintf(text[r], sizeof(text[r]), "- %d.0", -db);
            } else {
                snprintf(text[r], sizeof(text[r]), "%3d.0", db);
            }
        }
    }
};

const char* const kAttack[] = {"0.2", "0.5", "1.0", "2.0", "4.0", "6.0", "8.0", "10", "15",
                               "20",  "25",  "30",  "35",  "40",  "45",  "50",  "55", "60",
                               "65",  "70",  "75",  "80",  "85",  "90",  "95",  "100"};

const char* const kRelease[] = {"10",  "12",  "15",  "18",  "20",  "25",  "30",  "35",  "40",  "45",
                                "50",  "55",  "60",  "65",  "70",  "75",  "80",  "85",  "90",  "95",
                                "100", "110", "120", "130", "140", "150", "160", "170", "180", "190",
                                "200", "220", "240", "260", "280", "300", "320", "340", "360", "380",
                                "400", "420", "440", "460", "480", "500"};

const char* const kRatio[] = {"1:1.0", "1:1.2", "1:1.5", "1:2.0", "1:2.8", "1:4.0", "1:8.0", "1:16", "1:INF"};

template <size_t N> const char* Pick(const char* const (&table)[N], int position)
{
    return position >= 0 && static_cast<size_t>(position) < N ? table[position] : "???";
}

} // namespace

const char* DbLabel(int row)
{
    // The rows are built on the first call only, and later calls share them.
    static const DbRows rows;
    return row >= 0 && row < kDbRows ? rows.text[row] : "???";
}

const char* AttackLabel(int position)
{
    return Pick(kAttack, position);
}

const char* ReleaseLabel(int position)
{
    return Pick(kRelease, position);
}

const char* RatioLabel(int position)
{
    return Pick(kRatio, position);
}
