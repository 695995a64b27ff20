// Sample rates, the clock source, buffer sizes and latencies.
#include "Asio2Ours/AsioOurs.h"

#include "Shared/ControlCodes.h"

namespace {

constexpr ULONG kFallbackRate = 44100;
constexpr ULONG kRateReadings = 30;
constexpr DWORD kRateWaitMs = 100;

// The host's rate rounded to whole Hz; false for a value no unit could run at (negative, not a
// number, or beyond 32 bits), which would otherwise make the conversion undefined.
bool IntegerRate(ASIOSampleRate rate, ULONG* whole)
{
    if (!(rate >= 0.0 && rate < 4294967295.0)) {
        return false;
    }
    *whole = static_cast<ULONG>(rate + 0.5);
    return true;
}

} // namespace

bool AsioOurs::RateUsable(ULONG rate)
{
    if (unitSet.unitCount >= 2 && rate == 192000) {
        return false; // two units cannot share the bus at this rate
    }
    bool usable = false;
    for (ULONG slot = 0; slot < kAsioSlots; ++slot) {
        CDevOne& unit = unitSet.slots[slot];
        if (!unit.IsOpen()) {
            continue;
        }
        // A unit that cannot take the rate answers its current one.
        RateRequest request = {0, rate, 0};
        if (unit.Request(IOCTL_ASIO_CAN_SAMPLE_RATE, &request, sizeof(request)) && request.rate == rate) {
            usable = true;
        }
    }
    return usable;
}

ULONG AsioOurs::ReportedRate(CDevOne& unit)
{
    if (!unit.IsOpen()) {
        return 0;
    }
    ValueBlock reported = {0, kFallbackRate};
    if (!unit.Request(IOCTL_CLOCK_GET_REPORTED_RATE, &reported, sizeof(reported))) {
        return kFallbackRate;
    }
    return reported.value;
}

LONG AsioOurs::RateChangeReported()
{
    // Under apiLock: a rate change of the host's own (setSampleRate) completes first, and then
    // the session rate is the reported one again.
    EnterCriticalSection(&apiLock);
    LONG accepted = 0;
    CDevOne* master = unitSet.Master();
    if (bufferSize != 0 && master != nullptr && master->IsOpen() &&
        ReportedRate(*master) != unitSet.sessionRate) {
        accepted = RequestReset();
    }
    LeaveCriticalSection(&apiLock);
    return accepted;
}

ULONG AsioOurs::MasterLowLatency()
{
    CDevOne* master = unitSet.Master();
    return master != nullptr ? master->LowLatency() : 0;
}

bool AsioOurs::ChangeRate(ULONG rate)
{
    if (!RateUsable(rate)) {
        return false;
    }
    // A Windows audio stream open on any unit holds its rate.
    for (ULONG slot = 0; slot < kAsioSlots; ++slot) {
        CDevOne& unit = unitSet.slots[slot];
        ULONG active = 0;
        if (unit.IsOpen() && unit.PathRequest(IOCTL_CLOCK_GET_WDM_ACTIVE, &active, sizeof(active)) &&
            active != 0) {
            return false;
        }
    }
    bool accepted = false;
    for (ULONG slot = 0; slot < kAsioSlots; ++slot) {
        CDevOne& unit = unitSet.slots[slot];
        RateRequest request = {0, rate, 0};
        if (unit.IsOpen() && unit.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &request, sizeof(request))) {
            accepted = true;
        }
    }
    if (!accepted) {
        return false;
    }
    CDevOne* master = unitSet.Master();
    if (master != nullptr) {
        RateRequest request = {0, rate, 1};
        master->Request(IOCTL_ASIO_SET_SAMPLE_RATE, &request, sizeof(request));
    }
    // Give each unit up to three seconds to reach the rate; a slow one does not fail the change.
    for (ULONG slot = 0; slot < kAsioSlots; ++slot) {
        CDevOne& unit = unitSet.slots[slot];
        if (!unit.IsOpen()) {
            continue;
        }
        for (ULONG reading = 0; reading < kRateReadings; ++reading) {
            if (ReportedRate(unit) == rate) {
                break;
            }
            Sleep(kRateWaitMs);
        }
    }
    ValueBlock current = {0, kFallbackRate};
    if (master == nullptr || !master->Request(IOCTL_ASIO_GET_SAMPLE_RATE, &current, sizeof(current))) {
        current.value = kFallbackRate;
    }
    unitSet.sessionRate = current.value;
    if (master != nullptr) {
        SessionInfoBlock info = {};
        info.unitCount = unitSet.unitCount;
        info.sampleRate = unitSet.sessionRate;
        master->Request(IOCTL_ASIO_SET_SESSION_INFO, &info, sizeof(info));
    }
    return true;
}

ASIOError AsioOurs::canSampleRate(ASIOSampleRate sampleRate)
{
    if (!HasUnits()) {
        return Store(ASE_NotPresent);
    }
    ULONG rate = 0;
    if (!IntegerRate(sampleRate, &rate) || !RateUsable(rate)) {
        return Store(ASE_NoClock);
    }
    bool close = sampleRate > rate - 0.1 && sampleRate < rate + 0.1;
    return Store(close ? ASE_OK : ASE_NoClock);
}

ASIOError AsioOurs::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (!HasUnits()) {
        return Store(ASE_NotPresent);
    }
    if (sampleRate == nullptr) {
        return Store(ASE_InvalidParameter);
    }
    *sampleRate = unitSet.sessionRate;
    return Store(ASE_OK);
}

ASIOError AsioOurs::setSampleRate(ASIOSampleRate sampleRate)
{
    if (!HasUnits()) {
        return Store(ASE_NotPresent);
    }
    EnterCriticalSection(&apiLock);
    ASIOError result = ASE_NoClock;
    ULONG rate = 0;
    if (canSampleRate(sampleRate) == ASE_OK && IntegerRate(sampleRate, &rate)) {
        CDevOne* master = unitSet.Master();
        ULONG reported = master != nullptr ? ReportedRate(*master) : 0;
        if (rate == unitSet.sessionRate && reported == rate) {
            result = ASE_OK; // already there: nothing is asked of the units
        } else if (ChangeRate(rate)) {
            result = ASE_OK;
            if (ReadFlag(buffersLive)) {
                SetFlag(rateChangedWhileLive, 1);
            }
        }
    }
    // The host must rebuild its buffers after a size mismatch or a rate change under them.
    if (ReadFlag(sizeMismatch) || ReadFlag(rateChangedWhileLive)) {
        RequestReset();
    }
    LeaveCriticalSection(&apiLock);
    return Store(result);
}

ASIOError AsioOurs::getClockSources(ASIOClockSource* clocks, LONG* numSources)
{
    if (!HasUnits()) {
        return Store(ASE_NotPresent);
    }
    if (clocks == nullptr || numSources == nullptr) {
        return Store(ASE_InvalidParameter);
    }
    // On entry the count is how many records the host's array holds: none is written past it.
    if (*numSources >= 1) {
        clocks[0] = ASIOClockSource{0, 0, 0, ASIOTrue, "Device"};
    }
    *numSources = 1;
    return Store(ASE_OK);
}

ASIOError AsioOurs::setClockSource(LONG reference)
{
    if (!HasUnits()) {
        return Store(ASE_NotPresent);
    }
    return Store(reference == 0 ? ASE_OK : ASE_InvalidParameter);
}

ASIOError AsioOurs::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity)
{
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr) {
        return Store(HasUnits() ? ASE_InvalidParameter : ASE_NotPresent);
    }
    *minSize = *maxSize = *preferredSize = *granularity = 0;
    if (!HasUnits()) {
        return Store(ASE_NotPresent);
    }
    CDevOne* master = unitSet.Master();
    BufferSizeBlock sizes = {};
    if (master == nullptr || !master->Request(IOCTL_ASIO_GET_BUFFER_SIZE, &sizes, sizeof(sizes))) {
        return Store(ASE_NotPresent);
    }
    *minSize = static_cast<LONG>(sizes.minFrames);
    *maxSize = static_cast<LONG>(sizes.maxFrames);
    *preferredSize = static_cast<LONG>(sizes.preferredFrames);
    *granularity = static_cast<LONG>(sizes.granularity);
    return Store(ASE_OK);
}

bool AsioOurs::OutputLatencyTerms(ULONG frames, ULONG rate, ULONG index, const RateTimingTables& tables,
                                  ULONG* p, ULONG* q)
{
    *p = *q = 0;
    // A buffer-size index beyond the tables (the settings store any written value) has no
    // period, and the formula divides by the period minus one.
    if (frames == 0 || rate == 0 || index >= kBufSizeIndexCount) {
        return false;
    }
    const int64_t n = frames;
    const int64_t c = static_cast<uint32_t>(rate * static_cast<uint32_t>(tables.PeriodMsTable[index])) / 1000;
    const int64_t f = tables.LatencyPadFlagTable[index] != 0 ? (static_cast<int64_t>(rate) * 11) / 44100 : 0;
    if (n < c) {
        *p = static_cast<ULONG>(n * ((c + n) / n) - c + 1);
        *q = static_cast<ULONG>(2 * c + 2 - n * ((c + 1) / n) + f);
        return true;
    }
    if (c < 2) {
        return false;
    }
    const int64_t k = (n + c - 2) / (c - 1);
    const double frac =
        static_cast<double>(n) / static_cast<double>(c - 1) - static_cast<double>(n / (c - 1));
    const int64_t t =
        static_cast<int64_t>(frac * static_cast<double>(c + 1) + 1 + static_cast<double>(n - c + 1));
    if (n > c) {
        const int64_t h = t >= n ? t - n + 1 : 0;
        *p = static_cast<ULONG>(t >= n ? n - h : t);
        *q = static_cast<ULONG>((c + 1) * k - n + 1 + c + f + h);
        return true;
    }
    const int64_t a = n * ((c + n) / n) - c + 1;
    const int64_t b = 2 * c + 2 - n * ((c + 1) / n);
    const int64_t d = (c + 1) * k - n + 1 + c;
    int64_t pv = t > a ? t : a;
    int64_t qv = (b > d ? b : d) + f;
    if (pv >= n) {
        qv += pv - n + 1;
        pv = 2 * n - pv - 1;
    }
    *p = static_cast<ULONG>(pv);
    *q = static_cast<ULONG>(qv);
    return true;
}

namespace {

// The low-latency output term for the rate and index; 0 outside the table.
ULONG LowLatencyTerm(ULONG rate, ULONG index)
{
    int line = LowLatencyRateLine(rate);
    if (line < 0 || index >= kBufSizeIndexCount) {
        return 0;
    }
    return static_cast<ULONG>(kDefaultRateTimingTables.LowLatencyOutputLatencyTable[line][index]);
}

} // namespace

ULONG AsioOurs::OutputLeadFrames()
{
    ULONG index = settings.settings.bufSize2;
    if (MasterLowLatency() != 0) {
        return LowLatencyTerm(unitSet.sessionRate, index);
    }
    ULONG p = 0;
    ULONG q = 0;
    OutputLatencyTerms(bufferSize, unitSet.sessionRate, index, kDefaultRateTimingTables, &p, &q);
    return q;
}

ASIOError AsioOurs::getLatencies(LONG* inputLatency, LONG* outputLatency)
{
    if (inputLatency == nullptr || outputLatency == nullptr) {
        return Store(HasUnits() ? ASE_InvalidParameter : ASE_NotPresent);
    }
    *inputLatency = *outputLatency = 0;
    if (!HasUnits()) {
        return Store(ASE_NotPresent);
    }
    CDevOne* master = unitSet.Master();
    LatencyBlock reported = {};
    if (master == nullptr || !master->Request(IOCTL_ASIO_GET_LATENCIES, &reported, sizeof(reported))) {
        reported.inputLatency = reported.outputLatency = 0;
    }
    BufferSizeBlock sizes = {};
    if (master == nullptr || !master->Request(IOCTL_ASIO_GET_BUFFER_SIZE, &sizes, sizeof(sizes))) {
        sizes.preferredFrames = 0;
    }
    ULONG frames = bufferSize != 0 ? bufferSize : sizes.preferredFrames;
    ULONG index = settings.settings.bufSize2;
    ULONG output = reported.outputLatency;
    if (MasterLowLatency() != 0) {
        output += LowLatencyTerm(unitSet.sessionRate, index);
    } else {
        ULONG p = 0;
        ULONG q = 0;
        OutputLatencyTerms(frames, unitSet.sessionRate, index, kDefaultRateTimingTables, &p, &q);
        output += p + q;
    }
    *inputLatency = static_cast<LONG>(frames + reported.inputLatency);
    *outputLatency = static_cast<LONG>(output);
    return Store(ASE_OK);
}
