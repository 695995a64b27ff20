// The TALO-STATION's clock side: its sample clock (rate and drift against the bus, continuous
// through every change), the vendor rate request with its busy period and faults, and the
// state behind the status reports.
#include "Sim/Device/TaloStation.h"

#include "Sim/Core/Kernel.h"

#include <cmath>

namespace Sim {

namespace {

constexpr uint64_t kMicroframeTime = 1250; // 100 ns units
constexpr uint64_t kFrameTime = 10000;

int64_t PpmToPpb(double ppm)
{
    return static_cast<int64_t>(std::llround(ppm * 1000.0));
}

// intervals x rate x (1 + ppb / 1e9) / intervals per second, rounded down, exactly.
uint64_t Frames(uint64_t intervals, ULONG rate, int64_t ppb, bool highSpeed)
{
    unsigned __int128 perSecond = highSpeed ? 8000 : 1000;
    unsigned __int128 scale = static_cast<unsigned __int128>(1000000000LL + ppb);
    unsigned __int128 frames = static_cast<unsigned __int128>(intervals) * rate * scale;
    return static_cast<uint64_t>(frames / (perSecond * 1000000000ULL));
}

void PutRate24(PUCHAR out, ULONG rate)
{
    out[0] = static_cast<UCHAR>(rate & 0xFF);
    out[1] = static_cast<UCHAR>((rate >> 8) & 0xFF);
    out[2] = static_cast<UCHAR>((rate >> 16) & 0xFF);
}

} // namespace

uint64_t TaloStation::FramesBefore(uint64_t interval, ULONG rate) const
{
    return Frames(interval, rate, PpmToPpb(options_.clockPpm), options_.highSpeed);
}

uint64_t TaloStation::ClockFramesBefore(uint64_t interval) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return ClockFramesLocked(interval);
}

TaloClockReading TaloStation::ClockNowLocked() const
{
    uint64_t length = options_.highSpeed ? kMicroframeTime : kFrameTime;
    return {ClockFramesLocked(CurrentKernel().Now() / length), deviceRate_};
}

const TaloStation::ClockSegment& TaloStation::SegmentAt(uint64_t interval) const
{
    for (auto it = clock_.rbegin(); it != clock_.rend(); ++it) {
        if (it->start <= interval) {
            return *it;
        }
    }
    return clock_.front(); // the first segment starts at interval 0
}

uint64_t TaloStation::ClockFramesLocked(uint64_t interval) const
{
    for (int i = 0; i < 2; ++i) {
        if (clockCacheInterval_[i] == interval) {
            return clockCacheFrames_[i];
        }
    }
    const ClockSegment& segment = SegmentAt(interval);
    uint64_t frames =
        segment.frames + Frames(interval - segment.start, segment.rate, segment.ppb, options_.highSpeed);
    // An empty entry, else the earlier interval's, makes room (~0 marks an empty one).
    int older = clockCacheInterval_[0] == ~uint64_t(0)            ? 0
                : clockCacheInterval_[1] == ~uint64_t(0)          ? 1
                : clockCacheInterval_[0] < clockCacheInterval_[1] ? 0
                                                                  : 1;
    clockCacheInterval_[older] = interval;
    clockCacheFrames_[older] = frames;
    return frames;
}

// The interval now running has its packet decided by the clock it started with; the new
// clock counts from the next interval boundary, carrying the frames counted before it.
void TaloStation::ChangeClock(ULONG rate, int64_t ppb)
{
    clockCacheInterval_[0] = clockCacheInterval_[1] = ~uint64_t(0);
    uint64_t length = options_.highSpeed ? kMicroframeTime : kFrameTime;
    uint64_t start = (CurrentKernel().Now() + length - 1) / length;
    while (clock_.size() > 1 && clock_.back().start >= start) {
        clock_.pop_back();
    }
    uint64_t frames = ClockFramesLocked(start);
    if (clock_.back().start >= start) {
        clock_.back() = {start, frames, rate, ppb}; // only at interval 0
    } else {
        clock_.push_back({start, frames, rate, ppb});
    }
    if (rate != deviceRate_) {
        analog_.StopPlaybackLocked(); // the outputs start again at the new rate
    }
    deviceRate_ = rate;
    clockPpb_ = ppb;
}

bool TaloStation::Offers(ULONG rate) const
{
    for (const TaloStationAlternate& alternate : options_.alternates) {
        for (ULONG offered : alternate.rates) {
            if (offered == rate) {
                return true;
            }
        }
    }
    return false;
}

// The set starts a change to the rate: a rate the device does not offer fails at once (the
// error bit in the replies, the rate unchanged); otherwise the change is busy for the set
// number of poll replies and completes with the last of them.
LONG TaloStation::RateSet(ULONG rate)
{
    rateRequests_.push_back({TaloRateRequest::Kind::Set, rate, 0, 4, CurrentKernel().Now()});
    pollRate_ = rate;
    setFailed_ = !Offers(rate);
    changing_ = !setFailed_;
    busyLeft_ = busyPolls_;
    if (changing_ && busyLeft_ == 0) {
        FinishRateChange();
    }
    return 4;
}

// The reply: the rate (the one asked, also while busy, unless a confirm rate is set) and the
// flags; the error bit fails a change in progress.
LONG TaloStation::RatePoll(PUCHAR data, ULONG length)
{
    if (changing_ && errorBit_) {
        changing_ = false;
        setFailed_ = true;
    }
    UCHAR flags = errorBit_ || setFailed_ ? kTaloRateError : 0;
    if (changing_ && busyLeft_ > 0) {
        flags |= kTaloRateBusy;
        if (busyLeft_ != kTaloBusyForever && --busyLeft_ == 0) {
            FinishRateChange();
        }
    }
    UCHAR reply[4];
    PutRate24(reply, confirmRate_ != 0 ? confirmRate_ : pollRate_);
    reply[3] = flags;
    ULONG bytes = replyLength_ < length ? replyLength_ : length;
    for (ULONG i = 0; i < bytes; ++i) {
        data[i] = reply[i];
    }
    rateRequests_.push_back({TaloRateRequest::Kind::Poll, confirmRate_ != 0 ? confirmRate_ : pollRate_, flags,
                             bytes, CurrentKernel().Now()});
    return static_cast<LONG>(bytes);
}

// The device ends at the confirm rate when one is set and offered, else at the rate asked.
void TaloStation::FinishRateChange()
{
    changing_ = false;
    ULONG rate = confirmRate_ != 0 ? confirmRate_ : pollRate_;
    if (Offers(rate)) {
        ChangeClock(rate, clockPpb_);
    }
}

void TaloStation::SetRateBusyPolls(ULONG polls)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    busyPolls_ = polls;
    if (changing_) {
        busyLeft_ = polls;
        if (polls == 0) {
            FinishRateChange();
        }
    }
}

void TaloStation::SetRateConfirm(ULONG rate)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    confirmRate_ = rate;
}

void TaloStation::SetRateErrorBit(bool error)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    errorBit_ = error;
}

void TaloStation::SetRateReplyLength(ULONG bytes)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    replyLength_ = bytes < 4 ? bytes : 4;
}

void TaloStation::SetStatusMode(TaloStatusMode mode)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    statusMode_ = mode;
}

void TaloStation::SetExternalClock(bool external, bool locked)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    externalClock_ = external;
    clockLocked_ = locked;
}

void TaloStation::ChangeRateByItself(ULONG rate)
{
    if (rate == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    changing_ = false;
    setFailed_ = false;
    pollRate_ = rate;
    ChangeClock(rate, clockPpb_);
}

void TaloStation::SetClockPpm(double ppm)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    ChangeClock(deviceRate_, PpmToPpb(ppm));
}

std::vector<TaloRateRequest> TaloStation::RateRequests() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return rateRequests_;
}

uint64_t TaloStation::MismatchedPackets() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return mismatchedPackets_;
}

} // namespace Sim
