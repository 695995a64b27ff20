// The unit's clock manager: the device's status reports from the status pipe, the vendor
// rate request with its confirmation poll, which rates are usable now, the rate-change
// operations that the engine's worker runs, the once-a-second clock check and the resume
// after a halt.
#pragma once

#include "EngineLinks.h"
#include "TransferSet.h"
#include "UsbPipeTypes.h"

class StreamEngine;
struct ConfigBinding;

constexpr ULONG kStatusPacketBytes = 8;
constexpr ULONG kUnreportedRate = 44100;
constexpr ULONG kRatePolls = 40;
constexpr LONGLONG kStatusReadTimeout = -1000000; // 100 ms
constexpr LONGLONG kRatePollDelay = -2000000;     // 200 ms

// The fields of one rate report.
struct StatusFields
{
    ULONG statusBit0;
    ULONG rate;
    UCHAR byte6;
    UCHAR byte7;
};

// The status pipe: a set of plain records over the pipe object of interface 3.
struct StatusPipe
{
    TransferSet set;
    PlainRecord records[kRecordsPerSet];
    StatusPipeBase pipe;
    // 1 while the interface is on its active alternate.
    ULONG running;
    // 1 once the records were prepared (the pipe can be restarted at a resume).
    ULONG prepared;
    PUCHAR packet;
    ULONG packetSize;
    // Set by the read completion.
    KEVENT notify;
};

struct ClockManager
{
    ULONG unitIndex;
    ULONG reserved;
    StreamEngine* engine;
    IWaveRateSet* waveSet;
    IAsioClockSink* asio;
    ConfigBinding* binding;
    // The fields below change on the worker and are read by requests without a lock: each is
    // read and written whole with interlocked operations (ClockField, SetClockField).
    volatile LONG statusBit0;
    // The rate of the last valid report or the last confirmed set; 44100 until then.
    volatile LONG deviceRate;
    // Byte 6 in bits 0-7, byte 7 in bits 8-15 of the last valid report.
    volatile LONG statusBytes;
    // A rate set on the device while the engine could not follow; 0: none.
    volatile LONG pendingRate;
    StatusPipe status;
};

inline ULONG ClockField(const volatile LONG* field)
{
    return (ULONG)InterlockedCompareExchange((volatile LONG*)field, 0, 0);
}
inline void SetClockField(volatile LONG* field, ULONG value)
{
    InterlockedExchange(field, (LONG)value);
}
inline UCHAR StatusByte6(const ClockManager* clock)
{
    return (UCHAR)(ClockField(&clock->statusBytes) & 0xFF);
}
inline UCHAR StatusByte7(const ClockManager* clock)
{
    return (UCHAR)((ClockField(&clock->statusBytes) >> 8) & 0xFF);
}

// Stores the links, prepares the status pipe, reads the status and gives the engine the
// device's rate.
_IRQL_requires_max_(PASSIVE_LEVEL)
void InitClockManager(ClockManager* clock, ULONG unitIndex, StreamEngine* engine, IWaveRateSet* waveSet,
                      IAsioClockSink* asio, ConfigBinding* binding);

// Status pipe (StatusPipe.cpp).
_IRQL_requires_max_(PASSIVE_LEVEL)
void PrepareStatusPipe(ClockManager* clock);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG ReadStatus(ClockManager* clock, StatusFields* fields);
// Answers the rate read (44100 without a valid report of a supported rate).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG RefreshStatus(ClockManager* clock);
// ReadStatus, whose outcome is kept as RefreshStatus keeps it; 1 with the report's fields.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG ReadAndKeepStatus(ClockManager* clock, StatusFields* fields);
// At a suspend: stop the set and reset the pipe when the port is connected.
_IRQL_requires_max_(PASSIVE_LEVEL)
void StopStatusPipe(ClockManager* clock);
// At a resume: back on the active alternate, reads allowed again.
_IRQL_requires_max_(PASSIVE_LEVEL)
void RestartStatusPipe(ClockManager* clock);
// At the halt and the teardown: stopped, idle alternate, records and buffer freed.
_IRQL_requires_max_(PASSIVE_LEVEL)
void TeardownStatusPipe(ClockManager* clock);

// The vendor rate request with its poll; 1 when the device confirmed the rate.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SetDeviceRate(ClockManager* clock, ULONG rate);

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG RateSupported(ClockManager* clock, ULONG rate);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG WdmActive(ClockManager* clock);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG AsioActive(ClockManager* clock);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG StreamsActive(ClockManager* clock);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CanUseRate(ClockManager* clock, ULONG rate);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CanUseRateForAsio(ClockManager* clock, ULONG rate);

// Rate-change operations, run by the engine's worker; 1 when the device took the rate.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SetRateForStart(ClockManager* clock, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SetRateFromPanel(ClockManager* clock, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SetRateFromAsio(ClockManager* clock, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SetRateForStream(ClockManager* clock, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG ResumeRate(ClockManager* clock);
_IRQL_requires_max_(PASSIVE_LEVEL)
void ClockCheck(ClockManager* clock);
_IRQL_requires_max_(PASSIVE_LEVEL)
void FollowCurrentRate(ClockManager* clock);
_IRQL_requires_max_(DISPATCH_LEVEL)
void NotifyAsioRate(ClockManager* clock, ULONG rate);
