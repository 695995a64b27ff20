// The narrow interfaces through which the streaming engine and its clock manager reach the
// unit's wave subdevice set and its ASIO session. Until those exist the engine holds none
// (nullptr): no wave stream holds the rate and no ASIO session is attached.
#pragma once

#include "KernelApi.h"

// The wave subdevice set: how many wave streams hold the rate, and moving the filters.
class IWaveRateSet
{
public:
    // Wave streams holding the rate (read under the set's own lock).
    virtual LONG HoldCount() = 0;
    // Moves the wave filters to the rate. mark 1: a stream start or the ASIO session asked,
    // which the set honours only while its sync switch is off; 0: the filters always follow.
    virtual void RequestRate(ULONG rate, ULONG mark) = 0;

protected:
    ~IWaveRateSet() = default;
};

// The unit's ASIO session as the clock and the engine see it.
class IAsioClockSink
{
public:
    virtual BOOLEAN Attached() = 0;
    // The rate the session's client state holds.
    virtual ULONG SessionRate() = 0;
    // Raises the session's rate-changed status flag and sets its status event, under the
    // ASIO client lock; callable at DISPATCH_LEVEL or below.
    virtual void RaiseRateChanged() = 0;
    // A transfer failed: the session state drops to 2 when it is above 2, under its lock.
    virtual void LowerStateForError() = 0;

protected:
    ~IAsioClockSink() = default;
};

// The ASIO session as the low-latency paths see it: its state, the output rings' unread frames
// and their consumption, and the shared buffer's driver-stopped mark. Every call runs under
// the engine's packet lock at DISPATCH_LEVEL.
class IAsioLowLatencySink
{
public:
    // The session state (4: running).
    virtual ULONG SessionState() = 0;
    // Frames the client has written to the output rings that the driver has not read yet
    // (from the output ring's offsets and wrap counts; 0 when they are inconsistent).
    virtual ULONG OutputFramesAvailable() = 0;
    // Moves the output ring's read offset on by `frames`.
    virtual void ConsumeOutput(ULONG frames) = 0;
    // Marks the shared buffer driverStopped: the driver no longer exchanges data.
    virtual void MarkDriverStopped() = 0;

protected:
    ~IAsioLowLatencySink() = default;
};
