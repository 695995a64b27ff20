// The settings service: the command interface through which the streaming engine, the clock
// manager and the filters reach the driver-wide settings, timing values and unit slots.
// Called as function(context, command, a, b, out1, out2); an unknown command answers -1.
#pragma once

#include "GlobalSettings.h"

typedef LONG64 (*PSETTINGS_SERVICE)(PVOID context, ULONG command, ULONG64 a, ULONG b, PULONG out1,
                                    PULONG out2);

struct SettingsServicePair
{
    PSETTINGS_SERVICE function;
    PVOID context; // the GlobalSettings
};

// Commands. "idx" is the active bufSize2; "row" the timing row of the rate.
enum SettingsCommand : ULONG
{
    SETTINGS_ROW_LATENCY = 0,         // a = rate: extraSamples plus 2.4 ms of samples
    SETTINGS_QUEUE_LATENCY = 1,       // a = rate: the queued transfers in samples, less 2.4 ms
    SETTINGS_STREAM_LATENCY_PAIR = 2, // a = period frames, b = rate: out1 input, out2 output lead
    SETTINGS_QUEUE_MS = 3,            // period ms x period count
    SETTINGS_PERIOD_MS = 4,
    SETTINGS_PERIOD_COUNT = 5,
    SETTINGS_ATTACH_CLIENT = 6,       // a stream holds the settings
    SETTINGS_DETACH_CLIENT = 7,       // a stream releases them
    SETTINGS_ATTACH_EVENT_CLIENT = 8, // a = event, b = unit: the peak stream holds them
    SETTINGS_DETACH_EVENT_CLIENT = 9, // b = unit: the peak stream releases them
    SETTINGS_FREE_UNIT_SLOTS = 10,    // a = unit: both of its slots
    SETTINGS_FIND_RUNNING_UNIT = 11,  // a = unit: the other unit furthest along, or -1
    SETTINGS_GET_CAPTURE_ACTIVE = 12,
    SETTINGS_SET_CAPTURE_ACTIVE = 13,
    SETTINGS_FREE_CAPTURE_SLOT = 14,
    SETTINGS_SET_STREAM_STATE = 15, // b = state, at most 6
    SETTINGS_GET_STREAM_STATE = 16,
    SETTINGS_SET_CAPTURE_LAST_FRAME = 17,
    SETTINGS_GET_CAPTURE_LAST_FRAME = 18,
    SETTINGS_SET_CAPTURE_REF_FRAME = 19,
    SETTINGS_GET_CAPTURE_REF_FRAME = 20,
    SETTINGS_GET_PLAYBACK_ACTIVE = 21,
    SETTINGS_SET_PLAYBACK_ACTIVE = 22,
    SETTINGS_FREE_PLAYBACK_SLOT = 23,
    SETTINGS_SET_PLAYBACK_LAST_FRAME = 24,
    SETTINGS_GET_PLAYBACK_LAST_FRAME = 25,
    SETTINGS_SET_PLAYBACK_REF_FRAME = 26,
    SETTINGS_GET_PLAYBACK_REF_FRAME = 27,
    SETTINGS_GET_LOW_LATENCY = 28,
    SETTINGS_ROW_LATENCY_HALF = 29,  // a = rate: extraSamples plus 1.2 ms of samples
    SETTINGS_HALF_OFFSET = 30,       // a = rate: minus 1.2 ms of samples
    SETTINGS_LOW_LATENCY_LEADS = 31, // b = rate: out1 0, out2 the low-latency output latency
    SETTINGS_LL_QUEUE_MS = 32,
    SETTINGS_LL_PERIOD_MS = 33,
    SETTINGS_LL_PERIOD_COUNT = 34,
    // a = unit: marks its capture slot active and, in the same hold of the slot lock, answers
    // the other unit furthest along, or -1 (two units joining at once each see the other).
    SETTINGS_JOIN_RUNNING_UNIT = 35,
};

_IRQL_requires_max_(DISPATCH_LEVEL)
LONG64 SettingsService(PVOID context, ULONG command, ULONG64 a, ULONG b, PULONG out1, PULONG out2);
