// One-line set-ups of the unit's clock side for the driver's tests: the misbehaving devices the
// clock manager and the engine must survive, and counts of what the unit saw. Each takes the
// kernel's lock (call from the test's thread while the machine runs).
#pragma once

#include "Sim/Device/TaloStation.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ClockDevice {

// A well-behaved unit again: busy for the default polls, confirms what is asked, 4-byte
// replies, status packets in turn. Call HostController::Poke after leaving a silent pipe.
inline void Behaves(Sim::TaloStation& unit)
{
    unit.SetRateBusyPolls(Sim::kTaloDefaultBusyPolls);
    unit.SetRateConfirm(0);
    unit.SetRateErrorBit(false);
    unit.SetRateReplyLength(4);
    unit.SetStatusMode(Sim::TaloStatusMode::Normal);
}

// Status pipe answering rate reports only: the reader never finds a separator.
inline void KindOneOnly(Sim::TaloStation& unit)
{
    unit.SetStatusMode(Sim::TaloStatusMode::KindOneOnly);
}
// Status reads never answered (the client's 100 ms time-out cancels them).
inline void SilentStatus(Sim::TaloStation& unit)
{
    unit.SetStatusMode(Sim::TaloStatusMode::Silent);
}
// Status reads stall; the pipe stays halted until it is reset.
inline void StallingStatus(Sim::TaloStation& unit)
{
    unit.SetStatusMode(Sim::TaloStatusMode::Stall);
}

// Rate changes confirmed at the first poll.
inline void ConfirmsAtOnce(Sim::TaloStation& unit)
{
    unit.SetRateBusyPolls(0);
}
// Busy on every poll (the client gives up after its 40 polls).
inline void BusyForever(Sim::TaloStation& unit)
{
    unit.SetRateBusyPolls(Sim::kTaloBusyForever);
}
// Replies carry `rate` whatever was asked.
inline void ConfirmsAnother(Sim::TaloStation& unit, ULONG rate)
{
    unit.SetRateConfirm(rate);
}
inline void ErrorBit(Sim::TaloStation& unit)
{
    unit.SetRateErrorBit(true);
}
// 2-byte poll replies.
inline void ShortReplies(Sim::TaloStation& unit)
{
    unit.SetRateReplyLength(2);
}

// On an external clock, locked or not (status bytes 6 and 7).
inline void ExternalClock(Sim::TaloStation& unit, bool locked = true)
{
    unit.SetExternalClock(true, locked);
}
// Locked to an external clock that runs at `rate`: the unit moves there by itself.
inline void FollowsExternalClock(Sim::TaloStation& unit, ULONG rate)
{
    unit.SetExternalClock(true, true);
    unit.ChangeRateByItself(rate);
}

// What the unit saw: polls and sets (all, or those after the first `from` requests), and the
// rates asked by the sets.
inline size_t Count(const Sim::TaloStation& unit, Sim::TaloRateRequest::Kind kind, size_t from = 0)
{
    std::vector<Sim::TaloRateRequest> seen = unit.RateRequests();
    return static_cast<size_t>(
        std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen.size())), seen.end(),
                      [kind](const Sim::TaloRateRequest& r) { return r.kind == kind; }));
}
inline size_t Polls(const Sim::TaloStation& unit, size_t from = 0)
{
    return Count(unit, Sim::TaloRateRequest::Kind::Poll, from);
}
inline size_t Sets(const Sim::TaloStation& unit, size_t from = 0)
{
    return Count(unit, Sim::TaloRateRequest::Kind::Set, from);
}
inline std::vector<ULONG> RatesAsked(const Sim::TaloStation& unit)
{
    std::vector<ULONG> rates;
    for (const Sim::TaloRateRequest& request : unit.RateRequests()) {
        if (request.kind == Sim::TaloRateRequest::Kind::Set) {
            rates.push_back(request.rate);
        }
    }
    return rates;
}

} // namespace ClockDevice
