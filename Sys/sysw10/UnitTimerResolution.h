// The unit's count of users of the 1 ms system timer resolution, shared by the MIDI streams and
// the streaming engine: the first user raises the resolution, the last one releases it.
#pragma once

#include "KernelApi.h"

class UsbDevice;

// 1 ms in 100 ns units.
constexpr ULONG kStreamingTimerResolution = 10000;

_IRQL_requires_max_(PASSIVE_LEVEL)
void UnitTimerResolutionAcquire(UsbDevice* usbDevice);
// Counts down (not below 0); the resolution is released when the count drops below 1.
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnitTimerResolutionRelease(UsbDevice* usbDevice);
