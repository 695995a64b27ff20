// The scan of a configuration descriptor for the audio streaming alternates: which alternate
// setting of the playback and capture interfaces serves which sample rate, with its endpoint's
// maximum packet size, and the default rate of playback alternate 1. Works on the descriptor's
// bytes alone, bounded by the length the driver holds.
#pragma once

#include "KernelApi.h"

// Rates of the scan tables: index 0 is the default entry, 1 to 9 the supported rates.
constexpr ULONG kRateTableEntries = 10;
constexpr ULONG kScanRates[kRateTableEntries] = {0,     32000,  44100,  48000,  88200,
                                                 96000, 176400, 192000, 352800, 384000};
// Alternates 1 to 9 of a streaming interface are scanned.
constexpr ULONG kMaxScanAlternates = 9;
constexpr ULONG kPlaybackInterface = 0;
constexpr ULONG kCaptureInterface = 1;
constexpr ULONG kMidiInterface = 2;
constexpr ULONG kStatusInterface = 3;
constexpr ULONG kFallbackRate = 44100;

// One alternate found by the scan.
struct ScanRecord
{
    ULONG valid; // set once the endpoint was found
    UCHAR interfaceNumber;
    UCHAR alternate;
    UCHAR formatType;
    UCHAR channels;
    UCHAR bitResolution;
    UCHAR frequencyCount;
    ULONG firstFrequency;
    ULONG directionIn;
    ULONG isochronous;
    USHORT maxPacketSize;
};
static_assert(sizeof(ScanRecord) == 28);

// The scan's results, kept in the ConfigBinding.
struct RateTables
{
    UCHAR rateAlternate[kRateTableEntries];
    UCHAR playbackAlternates[kRateTableEntries + 1];
    UCHAR captureAlternates[kRateTableEntries + 1];
    USHORT playbackMaxPacket[kRateTableEntries];
    USHORT captureMaxPacket[kRateTableEntries];
};

// Index of a rate in the tables; 0 (the default entry) for a rate not among the nine.
ULONG RateTableIndex(ULONG rate);

// Scans alternates 1 to 9 of one interface into records (at most 9); answers how many were
// found before the first missing alternate. Records whose endpoint was not found stay invalid.
ULONG ScanInterfaceAlternates(const UCHAR* configuration, ULONG length, ULONG interfaceNumber,
                              ScanRecord records[kMaxScanAlternates]);
// Scans the playback and capture interfaces and fills the tables (zeroed first).
void ScanStreamingAlternates(const UCHAR* configuration, ULONG length, RateTables* tables);
// The first sampling frequency of playback alternate 1 when it lies within the configuration,
// else 44100.
ULONG DefaultRateOf(const UCHAR* configuration, ULONG length);
