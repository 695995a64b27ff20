// Per-rate rows and per-buffer-size tables of the streaming timing, compiled with the same
// values into the kernel driver, the ASIO driver and the panel. The kernel driver keeps a
// copy of its own whose rows it updates from the registry.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t kRateRowCount = 10;
constexpr uint32_t kBufSizeIndexCount = 10;
constexpr uint32_t kAsioRateClassCount = 4;
constexpr uint32_t kLowLatencyRateCount = 8;

struct RateTimingRow
{
    int32_t sampleRate;       // Hz; 0 ends a row table
    int32_t extraSamples;     // extra latency in samples
    int32_t negSamplesPerMs;  // -(rate / 1000)
    int32_t extraMs;          // extraSamples in whole milliseconds
    int32_t fixedMs;          // 0
    int32_t extraMicroframes; // extraSamples in whole 125 us microframes
    int32_t fixedMicroframes; // 0
};
static_assert(sizeof(RateTimingRow) == 28);
static_assert(offsetof(RateTimingRow, extraSamples) == 4);
static_assert(offsetof(RateTimingRow, negSamplesPerMs) == 8);
static_assert(offsetof(RateTimingRow, extraMs) == 12);
static_assert(offsetof(RateTimingRow, fixedMs) == 16);
static_assert(offsetof(RateTimingRow, extraMicroframes) == 20);
static_assert(offsetof(RateTimingRow, fixedMicroframes) == 24);

struct RateTimingTables
{
    RateTimingRow rows[kRateRowCount];
    int32_t PeriodMsTable[kBufSizeIndexCount];
    int32_t PeriodCountTable[kBufSizeIndexCount];
    int32_t MidiInLiteTable[kBufSizeIndexCount];
    int32_t LatencyPadFlagTable[kBufSizeIndexCount];
    // Rate classes up to 48000, 96000, 192000 and 384000 Hz.
    int32_t AsioBufferSizeTable[kAsioRateClassCount][kBufSizeIndexCount];
    int32_t LowLatencyPeriodMsTable[kBufSizeIndexCount];
    int32_t LowLatencyPeriodCountTable[kBufSizeIndexCount];
    int32_t LowLatencyMidiInLiteTable[kBufSizeIndexCount];
    // One line per exact rate, in the order of kLowLatencyRates.
    int32_t LowLatencyAsioBufferSizeTable[kLowLatencyRateCount][kBufSizeIndexCount];
    int32_t LowLatencyOutputLatencyTable[kLowLatencyRateCount][kBufSizeIndexCount];
};
static_assert(sizeof(RateTimingTables) == 1360);
static_assert(offsetof(RateTimingTables, PeriodMsTable) == 280);
static_assert(offsetof(RateTimingTables, PeriodCountTable) == 320);
static_assert(offsetof(RateTimingTables, MidiInLiteTable) == 360);
static_assert(offsetof(RateTimingTables, LatencyPadFlagTable) == 400);
static_assert(offsetof(RateTimingTables, AsioBufferSizeTable) == 440);
static_assert(offsetof(RateTimingTables, LowLatencyPeriodMsTable) == 600);
static_assert(offsetof(RateTimingTables, LowLatencyPeriodCountTable) == 640);
static_assert(offsetof(RateTimingTables, LowLatencyMidiInLiteTable) == 680);
static_assert(offsetof(RateTimingTables, LowLatencyAsioBufferSizeTable) == 720);
static_assert(offsetof(RateTimingTables, LowLatencyOutputLatencyTable) == 1040);

// The rates of the low-latency tables' lines.
inline constexpr uint32_t kLowLatencyRates[kLowLatencyRateCount] = {44100,  48000,  88200,  96000,
                                                                    176400, 192000, 352800, 384000};

// The line of a rate in the low-latency tables, or -1 for a rate without one.
constexpr int LowLatencyRateLine(uint32_t rate)
{
    for (uint32_t i = 0; i < kLowLatencyRateCount; ++i) {
        if (kLowLatencyRates[i] == rate) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The values every deliverable starts from. The rows hold extraMs and extraMicroframes rounded
// to the nearest whole number (90 samples at 32000 Hz are 2.8 ms and 22.5 microframes: 3 and 23).
inline constexpr RateTimingTables kDefaultRateTimingTables = {
    // rows: sampleRate, extraSamples, negSamplesPerMs, extraMs, fixedMs, extraMicroframes,
    // fixedMicroframes
    {
        {32000, 90, -32, 3, 0, 23, 0},
        {44100, 94, -44, 2, 0, 17, 0},
        {48000, 97, -48, 2, 0, 16, 0},
        {88200, 110, -88, 1, 0, 10, 0},
        {96000, 112, -96, 1, 0, 9, 0},
        {176400, 139, -176, 1, 0, 6, 0},
        {192000, 145, -192, 1, 0, 6, 0},
        {352800, 278, -352, 1, 0, 6, 0},
        {384000, 290, -384, 1, 0, 6, 0},
        {0, 0, 0, 0, 0, 0, 0},
    },
    // PeriodMsTable
    {1, 1, 1, 1, 2, 3, 3, 4, 5, 10},
    // PeriodCountTable
    {2, 3, 3, 4, 4, 4, 4, 4, 5, 7},
    // MidiInLiteTable
    {1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    // LatencyPadFlagTable
    {0, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    // AsioBufferSizeTable: up to 48000, 96000, 192000, 384000 Hz
    {
        {48, 48, 64, 96, 128, 256, 384, 512, 1024, 2048},
        {96, 96, 128, 192, 256, 512, 768, 1024, 2048, 4096},
        {192, 192, 256, 384, 512, 1024, 1536, 2048, 4096, 8192},
        {384, 384, 512, 768, 1024, 2048, 3072, 4096, 8192, 16384},
    },
    // LowLatencyPeriodMsTable
    {10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
    // LowLatencyPeriodCountTable
    {7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
    // LowLatencyMidiInLiteTable
    {1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    // LowLatencyAsioBufferSizeTable: 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000
    {
        {32, 48, 64, 96, 128, 256, 384, 512, 1024, 2048},
        {32, 48, 64, 96, 128, 256, 384, 512, 1024, 2048},
        {64, 96, 128, 192, 256, 512, 768, 1024, 2048, 4096},
        {64, 96, 128, 192, 256, 512, 768, 1024, 2048, 4096},
        {128, 192, 256, 384, 512, 1024, 1536, 2048, 4096, 8192},
        {128, 192, 256, 384, 512, 1024, 1536, 2048, 4096, 8192},
        {256, 384, 512, 768, 1024, 2048, 3072, 4096, 8192, 16384},
        {256, 384, 512, 768, 1024, 2048, 3072, 4096, 8192, 16384},
    },
    // LowLatencyOutputLatencyTable, same rate order
    {
        {98, 144, 177, 243, 309, 563, 816, 1070, 2095, 4146},
        {104, 144, 180, 240, 312, 564, 816, 1080, 2100, 4152},
        {196, 287, 353, 486, 618, 1125, 1632, 2139, 4190, 8291},
        {208, 288, 360, 480, 624, 1128, 1632, 2160, 4200, 8304},
        {392, 574, 706, 972, 1236, 2250, 3264, 4278, 8380, 16582},
        {416, 576, 720, 960, 1248, 2256, 3264, 4320, 8400, 16608},
        {784, 1148, 1412, 1944, 2472, 4500, 6528, 8556, 16760, 33164},
        {832, 1152, 1440, 1920, 2496, 4512, 6528, 8640, 16800, 33216},
    },
};
