/*
 * Drives one or more kernel units directly through device I/O control, as an ASIO-style client
 * inside a simulated process. StartSession chains Open, Register, QuerySession, MapBuffers and
 * Start and stops at the first error; EndSession undoes them. Each unit gets a shared buffer whose
 * header holds ring offsets and period counters that the kernel driver reads and writes at any
 * time, so those fields are touched only through atomic references. A time-critical streaming
 * thread waits on the quit, period, status and unit events. On a period signal it reads the
 * driver's position, steps each running unit's client period and runs buffer switches that copy a
 * half out of every input ring, call the test's callback and copy a half into every output ring.
 * An auto-reset event serves as the callback lock between the control thread and the streaming
 * thread.
 */
#include "Sim/Clients/AsioTestClient.h"

#include "Platform/Nt/WideString.h"
#include "Shared/ControlCodes.h"
#include "Shared/RateTimingTables.h"
#include "Shared/UnitSettings.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace Sim {

namespace {

// Size of each scratch block in process memory; no request record may be larger than this in
// either direction.
constexpr size_t kScratchBytes = 4096;
// Largest period, in frames, that MapBuffers accepts.
constexpr uint32_t kLargestPeriod = 16384;

// The output lead q and the input lead p of the host's latency formula for N frames at rate R with
// buffer-size index i (the kernel driver's ring leads, computed on the client's side).
void LatencyLeads(int32_t N, int32_t R, uint32_t i, int32_t* p, int32_t* q)
{
    *p = 0;
    *q = 0;
    // The rate timing tables are indexed by buffer-size index, so an index at or past
    // kBufSizeIndexCount, a zero frame count or a zero rate leaves both leads at 0.
    const RateTimingTables& tables = kDefaultRateTimingTables;
    if (N == 0 || R == 0 || i >= kBufSizeIndexCount) {
        return;
    }
    // c is the table's period for index i in frames at rate R: R times milliseconds, truncated
    // after dividing by 1000.
    int32_t c = static_cast<int32_t>(static_cast<uint32_t>(R * tables.PeriodMsTable[i]) / 1000);
    // f is an extra output pad, only where the index's flag is set; at R 48000 it is 528000/44100,
    // truncated to 11.
    int32_t f = tables.LatencyPadFlagTable[i] != 0 ? R * 11 / 44100 : 0;
    // Period shorter than c: if c comes out at 480 and N is 256, p = 256*((480+256)/256) - 480 + 1
    // = 33 and q = 962 - 256*(481/256) + f = 706 + f.
    if (N < c) {
        *p = N * ((c + N) / N) - c + 1;
        *q = 2 * c + 2 - N * ((c + 1) / N) + f;
        return;
    }
    // From here N is at least c, and the formula divides by c - 1, so a c below 2 leaves both
    // leads at 0.
    if (c < 2) {
        return;
    }
    // k is N/(c-1) rounded up, and frac is the fractional part of that same quotient.
    int32_t k = (N + c - 2) / (c - 1);
    double frac = static_cast<double>(N) / (c - 1) - N / (c - 1);
    auto t = static_cast<int32_t>(frac * (c + 1) + 1.0 + (N - c + 1));
    // For N 512 and c 480: k = 990/479 = 2, frac about 0.0689, t = int(33.1 + 1 + 33) = 67; t is
    // below N, so h is 0, p is 67 and q = 962 - 512 + 1 + 480 + f = 931 + f.
    if (N > c) {
        int32_t h = t >= N ? t - N + 1 : 0;
        *p = t >= N ? N - h : t;
        *q = (c + 1) * k - N + 1 + c + f + h;
        return;
    }
    // N equal to c: both branches' formulas are computed and the larger of each is taken.
    int32_t a = N * ((c + N) / N) - c + 1;
    int32_t b = 2 * c + 2 - N * ((c + 1) / N);
    int32_t d = (c + 1) * k - N + 1 + c;
    *p = std::max(t, a);
    *q = std::max(b, d) + f;
    // A p that reaches N is folded back below N, and the excess is moved onto q.
    if (*p >= N) {
        *q += *p - N + 1;
        *p = 2 * N - *p - 1;
    }
}

// Header fields are shared with the kernel driver, which reads and writes them at any time.
uint32_t Load(uint32_t& field)
{
    // An atomic load through atomic_ref, so the driver's concurrent writes to the plain header
    // field are read whole.
    return std::atomic_ref<uint32_t>(field).load();
}
void Store(uint32_t& field, uint32_t value)
{
    // The matching atomic store for fields the driver may read at any moment.
    std::atomic_ref<uint32_t>(field).store(value);
}

// Advances one side of a RingState by n bytes, wrapping once at ringBytes.
void Advance(uint32_t& offset, int32_t& wraps, uint32_t n, uint32_t ringBytes)
{
    // Wraps at most once, so n must not exceed ringBytes; for a 4096-byte ring at 3584, n 1024
    // gives 4608, stored as 512 with the wrap count raised by one.
    uint32_t next = Load(offset) + n;
    if (next >= ringBytes) {
        next -= ringBytes;
        // The wrap count is raised before the new offset is stored.
        std::atomic_ref<int32_t>(wraps).fetch_add(1);
    }
    // Stored last, so the driver sees the new offset only once the wrap is counted.
    Store(offset, next);
}

} // namespace

// Keeps at most kMaxUnits units in the given order; further numbers are dropped without error. The
// first unit kept becomes the master in Register and serves every session-wide request.
AsioTestClient::AsioTestClient(Process& process, std::vector<ULONG> unitNumbers) : process_(process)
{
    for (ULONG number : unitNumbers) {
        // Unit events occupy event slots 1 to kMaxUnits, so more units could not be given events.
        if (units_.size() < kMaxUnits) {
            Unit unit;
            unit.number = number;
            units_.push_back(std::move(unit));
        }
    }
}

// Releases the thread, events, handles and memory only; it sends no stop, unmap or unregister
// request, so EndSession is the way to end a session in order.
AsioTestClient::~AsioTestClient()
{
    Close();
}

// Converts a handle into the 64-bit handle fields of request records.
uint64_t AsioTestClient::HandleField(HANDLE handle) const
{
    // A 32-bit client's handles are 32-bit values, sign-extended into the 64-bit fields.
    if (process_.Is32Bit()) {
        // For example, a 32-bit handle value of 0x80000004 becomes 0xFFFFFFFF80000004 rather than
        // 0x0000000080000004.
        return static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(handle))));
    }
    return reinterpret_cast<uintptr_t>(handle);
}

// callbackLock_ is an auto-reset event created signaled: one waiter passes and the event resets
// itself, so it works as a lock that does not belong to any thread.
void AsioTestClient::Lock()
{
    WaitForSingleObject(callbackLock_, INFINITE);
}

void AsioTestClient::Unlock()
{
    // Signaling lets exactly one waiter through; calling this without a matching Lock would let
    // two holders in later.
    SetEvent(callbackLock_);
}

// Returns a Win32 error code. The record is copied into process memory, so the driver sees a
// buffer of the process whose requests it serves, and the answer is copied back. Both copies move
// max(inBytes, outBytes) bytes, so the caller's record must be at least that long.
DWORD AsioTestClient::Request(unsigned unit, ULONG code, void* record, ULONG inBytes, ULONG outBytes,
                              DWORD* returned)
{
    // A unit outside the list, or one not opened or already closed, fails here before anything is
    // copied.
    if (unit >= units_.size() || units_[unit].handle == INVALID_HANDLE_VALUE) {
        return ERROR_INVALID_HANDLE;
    }
    ProcessScope scope(process_);
    // The streaming thread has records of its own, so that it never shares one with the control thread.
    bool streaming = threadId_ != 0 && GetCurrentThreadId() == threadId_;
    void* user = streaming ? streamScratch_ : scratch_;
    size_t bytes = std::max(inBytes, outBytes);
    // Scratch blocks exist only between Open and Close, so any request outside that window fails
    // here.
    if (user == nullptr || bytes > kScratchBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    if (record != nullptr) {
        std::memcpy(user, record, bytes);
    }
    DWORD count = 0;
    // With no record both buffers go as null, which is how the unmap and output-ready requests are
    // sent.
    BOOL ok = DeviceIoControl(units_[unit].handle, code, record ? user : nullptr, inBytes,
                              record ? user : nullptr, outBytes, &count, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (record != nullptr) {
        // Copied back even when the call failed, so a caller sees whatever the driver left in the
        // record.
        std::memcpy(record, user, bytes);
    }
    if (returned != nullptr) {
        *returned = count;
    }
    return error;
}

// ---- Opening and closing --------------------------------------------------------------------

DWORD AsioTestClient::Open()
{
    // Steps run in a fixed order: scratch memory, events, the lock, the thread, then the unit
    // handles. On failure it returns at once and leaves what it already made for Close to release.
    ProcessScope scope(process_);
    if (units_.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    scratch_ = process_.AllocateUserMemory(kScratchBytes);
    streamScratch_ = process_.AllocateUserMemory(kScratchBytes);
    if (scratch_ == nullptr || streamScratch_ == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (HANDLE& event : events_) {
        // Auto-reset and unsignaled: each signal wakes the streaming thread once.
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    callbackLock_ = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    // The thread starts waiting on events_ at once, so every event must exist before this call.
    thread_ = CreateThread(nullptr, 0, StreamingThreadEntry, this, 0, &threadId_);
    if (thread_ == nullptr) {
        return GetLastError();
    }
    for (Unit& unit : units_) {
        // The unit's number is appended as one character computed as '0' plus the number.
        std::u16string path =
            u"\\\\.\\Vxwm442000" + std::u16string(1, static_cast<char16_t>(u'0' + unit.number));
        // Share mode 0 opens the unit exclusively, so a second opener of the same unit fails here.
        unit.handle = CreateFileW(Platform::AsWide(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (unit.handle == INVALID_HANDLE_VALUE) {
            return GetLastError();
        }
    }
    return ERROR_SUCCESS;
}

void AsioTestClient::Close()
{
    // Once the process has ended only the records are cleared; closing or freeing what went with
    // it would act on stale handles and memory.
    if (process_.HasEnded()) {
        // Killed: its threads, handles and memory went with it.
        thread_ = nullptr;
        threadId_ = 0;
        callbackLock_ = nullptr;
        std::fill(std::begin(events_), std::end(events_), nullptr);
        for (Unit& unit : units_) {
            unit.handle = INVALID_HANDLE_VALUE;
            unit.shared = nullptr;
        }
        scratch_ = streamScratch_ = nullptr;
        return;
    }
    ProcessScope scope(process_);
    if (thread_ != nullptr) {
        // The thread is told to quit and is joined before any event it waits on is closed.
        SetEvent(events_[kQuitEvent]);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
        threadId_ = 0;
    }
    for (HANDLE& event : events_) {
        if (event != nullptr) {
            CloseHandle(event);
            event = nullptr;
        }
    }
    if (callbackLock_ != nullptr) {
        CloseHandle(callbackLock_);
        callbackLock_ = nullptr;
    }
    for (Unit& unit : units_) {
        if (unit.handle != INVALID_HANDLE_VALUE) {
            CloseHandle(unit.handle);
            unit.handle = INVALID_HANDLE_VALUE;
        }
        if (unit.shared != nullptr) {
            process_.FreeUserMemory(unit.shared);
            unit.shared = nullptr;
        }
    }
    // Both scratch blocks are freed last, after the requests that could use them are over.
    for (void** scratch : {&scratch_, &streamScratch_}) {
        if (*scratch != nullptr) {
            process_.FreeUserMemory(*scratch);
            *scratch = nullptr;
        }
    }
}

// ---- Registration and the session -----------------------------------------------------------

DWORD AsioTestClient::Register()
{
    // Stops at the first unit that fails; units already registered stay registered.
    for (unsigned i = 0; i < units_.size(); ++i) {
        RegisterBlock& block = units_[i].registration;
        block = RegisterBlock{};
        // Only the first unit is the master and only it gets the status event; each unit's event
        // sits at slot 1 + i, matching the range Run checks for unit events.
        block.isMaster = i == 0 ? 1 : 0;
        block.statusEvent = i == 0 ? HandleField(events_[kStatusEvent]) : 0;
        block.unitEvent = HandleField(events_[1 + i]);
        block.clientThread = HandleField(thread_);
        DWORD error = Request(i, IOCTL_ASIO_REGISTER, &block, sizeof(block), sizeof(block));
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

DWORD AsioTestClient::Unregister()
{
    // Every unit is sent the request even after a failure; the first error is the one returned.
    DWORD first = ERROR_SUCCESS;
    for (unsigned i = 0; i < units_.size(); ++i) {
        RegisterBlock& block = units_[i].registration;
        DWORD error = Request(i, IOCTL_ASIO_UNREGISTER, &block, sizeof(block), sizeof(block));
        first = first == ERROR_SUCCESS ? error : first;
        // The block is cleared whatever the answer.
        block = RegisterBlock{};
    }
    return first;
}

DWORD AsioTestClient::QuerySession()
{
    // Informative requests keep their presets when they fail, as the ASIO driver's do.
    ValueBlock rate{0, 44100};
    Request(0, IOCTL_CLOCK_GET_RATE, &rate, sizeof(rate), sizeof(rate));
    // A failed rate request leaves the preset 44100 as the session rate.
    sampleRate_ = rate.value;
    // The master's rate becomes the session rate (the answer is not used).
    RateRequest session{0, sampleRate_, 1};
    Request(0, IOCTL_ASIO_SET_SAMPLE_RATE, &session, sizeof(session), sizeof(session));
    ValueBlock size{0, 2};
    Request(0, IOCTL_ASIO_GET_SAMPLE_SIZE, &size, sizeof(size), sizeof(size));
    // Only a reported size of exactly 4 gives 4-byte samples; any other answer, or a failure with
    // the preset 2, gives 2.
    bytesPerSample_ = size.value == 4 ? 4 : 2;
    sizes_ = BufferSizeBlock{};
    // The buffer sizes are the one informative answer whose failure ends the session setup.
    DWORD error = Request(0, IOCTL_ASIO_GET_BUFFER_SIZE, &sizes_, sizeof(sizes_), sizeof(sizes_));
    if (error != ERROR_SUCCESS) {
        return error;
    }
    latencies_ = LatencyBlock{};
    Request(0, IOCTL_ASIO_GET_LATENCIES, &latencies_, sizeof(latencies_), sizeof(latencies_));
    lowLatency_ = 0;
    Request(0, IOCTL_ASIO_GET_LOW_LATENCY, &lowLatency_, sizeof(lowLatency_), sizeof(lowLatency_));
    SettingsRequest settings{};
    settings.settings = DefaultUnitSettings();
    if (Request(0, IOCTL_SETTINGS_GET, &settings, sizeof(settings), sizeof(settings)) == ERROR_SUCCESS) {
        // The index is capped at kMaxBufSizeIndex; if the settings request fails bufSize2_ keeps
        // its earlier value.
        bufSize2_ = std::min(settings.settings.bufSize2, kMaxBufSizeIndex);
    }
    // Every unit, master or not, is told the unit count and the master's rate; the first failure
    // ends the loop.
    for (unsigned i = 0; i < units_.size(); ++i) {
        SessionInfoBlock info{};
        info.unitCount = static_cast<uint32_t>(units_.size());
        info.sampleRate = sampleRate_;
        error = Request(i, IOCTL_ASIO_SET_SESSION_INFO, &info, sizeof(info), sizeof(info));
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// The output lead in frames: a table entry in low-latency mode, otherwise q from LatencyLeads.
uint32_t AsioTestClient::OutputLead() const
{
    if (lowLatency_ != 0) {
        // A rate without a low-latency line gives a lead of 0.
        int line = LowLatencyRateLine(sampleRate_);
        return line < 0 ? 0
                        : static_cast<uint32_t>(
                              kDefaultRateTimingTables.LowLatencyOutputLatencyTable[line][bufSize2_]);
    }
    int32_t p = 0;
    int32_t q = 0;
    // Before MapBuffers sets periodFrames_, the driver's preferred size stands in as the period.
    LatencyLeads(static_cast<int32_t>(periodFrames_ ? periodFrames_ : sizes_.preferredFrames),
                 static_cast<int32_t>(sampleRate_), bufSize2_, &p, &q);
    return static_cast<uint32_t>(q);
}

uint32_t AsioTestClient::HostInputLatency() const
{
    // One period plus the driver's reported input latency, in frames.
    return (periodFrames_ ? periodFrames_ : sizes_.preferredFrames) + latencies_.inputLatency;
}

uint32_t AsioTestClient::HostOutputLatency() const
{
    // In low-latency mode the table lead replaces both computed leads.
    if (lowLatency_ != 0) {
        return latencies_.outputLatency + OutputLead();
    }
    int32_t p = 0;
    int32_t q = 0;
    LatencyLeads(static_cast<int32_t>(periodFrames_ ? periodFrames_ : sizes_.preferredFrames),
                 static_cast<int32_t>(sampleRate_), bufSize2_, &p, &q);
    // In normal mode the output latency includes both leads, input and output.
    return latencies_.outputLatency + static_cast<uint32_t>(p + q);
}

// ---- The shared buffers ---------------------------------------------------------------------

SharedBufferHeader* AsioTestClient::Header(unsigned unit) const
{
    // The header sits at the start of the unit's shared block; the result is null before mapping
    // or after Close.
    return unit < units_.size() ? reinterpret_cast<SharedBufferHeader*>(units_[unit].shared) : nullptr;
}

uint8_t* AsioTestClient::Ring(unsigned unit, unsigned ring) const
{
    SharedBufferHeader* header = Header(unit);
    if (header == nullptr || ring >= kAsioRings) {
        return nullptr;
    }
    // The shared block is laid out as the header, then kAsioRings rings of equal size, the inputs
    // first.
    uint32_t ringBytes = kAsioPeriodsPerRing * periodFrames_ * bytesPerSample_;
    return units_[unit].shared + header->dataOffset + ring * ringBytes;
}

DWORD AsioTestClient::MapBuffers(uint32_t periodFrames)
{
    // A zero period means the driver's preferred size, which QuerySession must already have
    // fetched.
    periodFrames_ = periodFrames != 0 ? periodFrames : sizes_.preferredFrames;
    if (periodFrames_ == 0 || periodFrames_ > kLargestPeriod) {
        return ERROR_INVALID_PARAMETER;
    }
    // For example, 256 frames of 4-byte samples give halfBytes 1024 and a ring of
    // kAsioPeriodsPerRing times 1024 bytes.
    uint32_t halfBytes = periodFrames_ * bytesPerSample_;
    uint32_t ringBytes = kAsioPeriodsPerRing * halfBytes;
    sharedBytes_ = kSharedHeaderBytes + kAsioRings * ringBytes;
    ProcessScope scope(process_); // the buffers are the process's memory
    for (unsigned i = 0; i < units_.size(); ++i) {
        Unit& unit = units_[i];
        // Mapping again replaces the earlier block.
        if (unit.shared != nullptr) {
            process_.FreeUserMemory(unit.shared);
        }
        unit.shared = static_cast<uint8_t*>(process_.AllocateUserMemory(sharedBytes_));
        // halves is the host-side copy of one period per ring, input rings first, then output
        // rings; it is what the callback sees.
        unit.halves.assign(static_cast<size_t>(kAsioRings) * halfBytes, 0);
        if (unit.shared == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
        header->dataOffset = kSharedHeaderBytes;
        DWORD error;
        // A 32-bit process sends its own record layout, with the buffer address cut to 32 bits.
        if (process_.Is32Bit()) {
            BufferMapRequest32 request{0, periodFrames_, kAsioPeriodsPerRing * periodFrames_,
                                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(unit.shared)),
                                       sharedBytes_};
            error = Request(i, IOCTL_ASIO_MAP_BUFFER, &request, sizeof(request), sizeof(request));
        } else {
            BufferMapRequest request{};
            request.periodFrames = periodFrames_;
            request.ringFrames = kAsioPeriodsPerRing * periodFrames_;
            request.bufferAddress = reinterpret_cast<uintptr_t>(unit.shared);
            request.bufferBytes = sharedBytes_;
            error = Request(i, IOCTL_ASIO_MAP_BUFFER, &request, sizeof(request), sizeof(request));
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        // Each ring's size is written only after the driver has accepted the mapping.
        header->inputRing.ringBytes = ringBytes;
        header->outputRing.ringBytes = ringBytes;
    }
    return ERROR_SUCCESS;
}

DWORD AsioTestClient::Unmap()
{
    DWORD first = ERROR_SUCCESS;
    for (unsigned i = 0; i < units_.size(); ++i) {
        // Every unit is sent the request; the first error is returned.
        DWORD error = Request(i, IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0, 0);
        first = first == ERROR_SUCCESS ? error : first;
    }
    return first;
}

void AsioTestClient::ResetHeader(Unit& unit)
{
    auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
    // After the process ends its memory is gone, so nothing is written.
    if (header == nullptr || process_.HasEnded()) {
        return;
    }
    ProcessScope scope(process_);
    // Each offset and wrap count, on both sides of both rings, is zeroed.
    for (RingState* ring : {&header->inputRing, &header->outputRing}) {
        Store(ring->readOffset, 0);
        Store(ring->writeOffset, 0);
        std::atomic_ref<int32_t>(ring->readWraps).store(0);
        std::atomic_ref<int32_t>(ring->writeWraps).store(0);
    }
    for (uint32_t* field : {&header->driverFrame, &header->driverStopped, &header->clientStopped,
                            &header->driverPeriod, &header->clientPeriod}) {
        Store(*field, 0);
    }
}

// ---- Start and stop -------------------------------------------------------------------------

DWORD AsioTestClient::Start(PeriodCallback callback)
{
    // Needs MapBuffers first. Streaming begins once every unit's start request and the master's
    // arming request have succeeded.
    if (periodFrames_ == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    uint32_t halfBytes = periodFrames_ * bytesPerSample_;
    uint32_t ringBytes = kAsioPeriodsPerRing * halfBytes;
    // The lead is converted from frames to bytes, because ring offsets count bytes.
    uint32_t lead = OutputLead() * bytesPerSample_;
    {
        ProcessScope scope(process_);
        // Held while state is reset, so a period signal from an earlier run cannot switch buffers
        // halfway through.
        Lock();
        callback_ = std::move(callback);
        driverPeriodIndex_ = 0;
        ordinal_ = 0;
        for (Unit& unit : units_) {
            if (unit.shared == nullptr) {
                continue;
            }
            std::fill(unit.halves.begin(), unit.halves.end(), 0);
            // Every ring's data is cleared, leaving the header untouched.
            std::memset(unit.shared + kSharedHeaderBytes, 0, sharedBytes_ - kSharedHeaderBytes);
            unit.running = true;
        }
        started_ = true;
        for (Unit& unit : units_) {
            auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
            if (header != nullptr) {
                Store(header->outputRing.readOffset, 0);
                // Output writing starts one lead ahead of reading; a lead of a whole ring or more
                // falls back to 0.
                Store(header->outputRing.writeOffset, lead < ringBytes ? lead : 0);
            }
        }
        // The host's first period goes into the output rings behind the lead.
        BufferSwitch(false);
        for (Unit& unit : units_) {
            auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
            if (header != nullptr) {
                Store(header->inputRing.readOffset, 0);
                Store(header->inputRing.writeOffset, 0);
            }
        }
        Unlock();
    }
    // Each unit is started in turn; any failure stops every unit, including those already started.
    for (unsigned i = 0; i < units_.size(); ++i) {
        StartRequest request{};
        DWORD error = Request(i, IOCTL_ASIO_START, &request, sizeof(request), sizeof(request));
        if (error != ERROR_SUCCESS) {
            units_[i].running = false;
            Stop();
            return error;
        }
    }
    // A second start request to the master only arms the period event that wakes the streaming
    // thread.
    StartRequest arm{};
    arm.armPeriodEvent = 1;
    arm.periodEvent = HandleField(events_[kPeriodEvent]);
    DWORD error = Request(0, IOCTL_ASIO_START, &arm, sizeof(arm), sizeof(arm));
    if (error != ERROR_SUCCESS) {
        Stop();
    }
    return error;
}

DWORD AsioTestClient::Stop()
{
    {
        ProcessScope scope(process_);
        // started_ is cleared under the lock, so a switch already running finishes first and later
        // ones do nothing.
        Lock();
        started_ = false;
        Unlock();
    }
    DWORD first = ERROR_SUCCESS;
    for (unsigned i = 0; i < units_.size(); ++i) {
        units_[i].running = false;
        StopRequest request{};
        // Every unit is sent a stop, and its header is reset whether or not the stop succeeded.
        DWORD error = Request(i, IOCTL_ASIO_STOP, &request, sizeof(request), sizeof(request));
        first = first == ERROR_SUCCESS ? error : first;
        ResetHeader(units_[i]);
    }
    StopRequest periods{};
    periods.stopPeriodEvents = 1;
    // The master then stops its period events, and its header is reset again in case a last period
    // touched it.
    DWORD error = Request(0, IOCTL_ASIO_STOP, &periods, sizeof(periods), sizeof(periods));
    ResetHeader(units_[0]);
    return first == ERROR_SUCCESS ? error : first;
}

DWORD AsioTestClient::StartSession(PeriodCallback callback, uint32_t periodFrames)
{
    // Each step runs only if the ones before it succeeded; a failure leaves what was done for
    // EndSession or the destructor to release.
    DWORD error = Open();
    if (error == ERROR_SUCCESS) {
        error = Register();
    }
    if (error == ERROR_SUCCESS) {
        error = QuerySession();
    }
    if (error == ERROR_SUCCESS) {
        error = MapBuffers(periodFrames);
    }
    if (error == ERROR_SUCCESS) {
        error = Start(std::move(callback));
    }
    return error;
}

DWORD AsioTestClient::EndSession()
{
    // Undoes the session in reverse order even after failures, returning the first error in the
    // order stop, unmap, unregister.
    DWORD error = Stop();
    DWORD unmapped = Unmap();
    DWORD unregistered = Unregister();
    Close();
    if (error == ERROR_SUCCESS) {
        error = unmapped;
    }
    return error == ERROR_SUCCESS ? unregistered : error;
}

// ---- The streaming thread -------------------------------------------------------------------

DWORD WINAPI AsioTestClient::StreamingThreadEntry(LPVOID context)
{
    return static_cast<AsioTestClient*>(context)->Run();
}

DWORD AsioTestClient::Run()
{
    // Runs callbacks at the highest priority the normal classes allow.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        // When several events are signaled this returns the lowest index, so quit and period
        // signals come before status and unit events.
        DWORD result = WaitForMultipleObjects(kEventCount, events_, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0 + kQuitEvent || result == WAIT_FAILED) {
            return 1;
        }
        if (result == WAIT_OBJECT_0 + kPeriodEvent) {
            Lock();
            // After IgnorePeriods the signal is taken and dropped.
            if (!ignorePeriods_) {
                OnPeriod();
            }
            Unlock();
        } else if (result == WAIT_OBJECT_0 + kStatusEvent) {
            statusEvents_++;
            ValueBlock status{0, 0};
            // Fetches the status into a record that is then dropped; only the count is kept.
            Request(0, IOCTL_ASIO_GET_STATUS, &status, sizeof(status), sizeof(status));
        } else if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + kMaxUnits) {
            unitEvents_++; // a unit went away: the test decides what follows
        }
    }
}

// One signal of the period event may stand for several periods, never for more than a ring.
// After Stop a late signal finds the headers reset while the published index is still the old
// one: walking the counters then would never meet the driver's, so a stopped client leaves them.
void AsioTestClient::OnPeriod()
{
    // started_ is read afresh on each pass, so a Stop ends the loop; the pass count caps the
    // catch-up at one ring.
    for (uint32_t pass = 0; started_ && pass < kAsioPeriodsPerRing; ++pass) {
        unsigned running = 0;
        for (Unit& unit : units_) {
            auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
            if (header == nullptr || unit.handle == INVALID_HANDLE_VALUE) {
                continue;
            }
            // A unit stopped by the driver is acknowledged by setting clientStopped and leaves the
            // switches.
            if (Load(header->driverStopped) == 1) {
                Store(header->clientStopped, 1);
                unit.running = false;
                continue;
            }
            // A unit whose counters already match ends the whole call, not just that unit's turn.
            if (Load(header->driverPeriod) == Load(header->clientPeriod)) {
                return; // nothing new
            }
            unit.running = true;
            ++running;
        }
        if (running == 0) {
            return;
        }
        PositionBlock position{0, GetTickCount(), 0, 0};
        // The master's position supplies the driver's period index; a failed request is counted
        // and ends the call.
        if (Request(0, IOCTL_ASIO_GET_POSITION, &position, sizeof(position), sizeof(position)) !=
            ERROR_SUCCESS) {
            positionFailures_++;
            return;
        }
        driverPeriodIndex_ = position.periodIndex;
        lastPeriodIndex_ = position.periodIndex;
        lastPeriodTimeMs_ = position.periodTimeMs;
        // Steps the client period of every running unit by one, modulo the ring.
        auto advance = [this] {
            for (Unit& unit : units_) {
                auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
                if (unit.running && header != nullptr) {
                    Store(header->clientPeriod, (Load(header->clientPeriod) + 1) % kAsioPeriodsPerRing);
                }
            }
        };
        advance();
        auto masterPeriod = [this] {
            auto* header = reinterpret_cast<SharedBufferHeader*>(units_[0].shared);
            return units_[0].running && header != nullptr ? Load(header->clientPeriod) : 0u;
        };
        // Suppose four periods per ring, a client period of 0 and a driver index of 3: advance
        // makes it 1, one silent switch moves it to 2, and since 2 + 1 is 3 the loop ends.
        for (uint32_t c = masterPeriod();
             c != driverPeriodIndex_ && (c + 1) % kAsioPeriodsPerRing != driverPeriodIndex_;
             c = masterPeriod()) {
            BufferSwitch(true);
            advance();
        }
        // The last switch of each pass is the one the callback marks as not silent.
        BufferSwitch(false);
    }
}

void AsioTestClient::CopyInputs(Unit& unit)
{
    // Copies one half out of each input ring at the shared read offset, in two pieces when it
    // crosses the ring's end.
    auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
    uint32_t halfBytes = periodFrames_ * bytesPerSample_;
    uint32_t ringBytes = Load(header->inputRing.ringBytes);
    uint32_t offset = Load(header->inputRing.readOffset);
    // A read offset or a half that does not fit the ring's stored size means nothing is copied and
    // the offset is not moved.
    if (offset >= ringBytes || halfBytes > ringBytes) {
        return;
    }
    for (unsigned j = 0; j < kAsioInputRings; ++j) {
        const uint8_t* ring = unit.shared + header->dataOffset + j * ringBytes;
        uint8_t* half = unit.halves.data() + j * halfBytes;
        // For a 4096-byte ring at offset 3584 with 1024-byte halves, 512 bytes come from the end
        // and 512 from the start.
        uint32_t first = std::min(halfBytes, ringBytes - offset);
        std::memcpy(half, ring + offset, first);
        std::memcpy(half + first, ring, halfBytes - first);
    }
    // The read offset is advanced once for all input rings, since they share one offset.
    Advance(header->inputRing.readOffset, header->inputRing.readWraps, halfBytes, ringBytes);
}

void AsioTestClient::CopyOutputs(Unit& unit)
{
    auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
    uint32_t halfBytes = periodFrames_ * bytesPerSample_;
    // The output rings follow the input rings in the shared block, and their halves follow the
    // input halves.
    uint32_t ringBytes = Load(header->outputRing.ringBytes);
    uint32_t offset = Load(header->outputRing.writeOffset);
    if (offset >= ringBytes || halfBytes > ringBytes) {
        return;
    }
    for (unsigned o = 0; o < kAsioOutputRings; ++o) {
        uint8_t* ring = unit.shared + header->dataOffset + (kAsioInputRings + o) * ringBytes;
        const uint8_t* half = unit.halves.data() + (kAsioInputRings + o) * halfBytes;
        uint32_t first = std::min(halfBytes, ringBytes - offset);
        std::memcpy(ring + offset, half, first);
        std::memcpy(ring, half + first, halfBytes - first);
    }
    // The write offset is advanced once for all output rings, since they share one offset.
    Advance(header->outputRing.writeOffset, header->outputRing.writeWraps, halfBytes, ringBytes);
}

// Called with the callback lock held.
void AsioTestClient::BufferSwitch(bool silent)
{
    // Does nothing once started_ is false, so a late call after Stop leaves the rings alone.
    if (started_) {
        uint32_t halfBytes = periodFrames_ * bytesPerSample_;
        for (unsigned i = 0; i < units_.size(); ++i) {
            Unit& unit = units_[i];
            auto* header = reinterpret_cast<SharedBufferHeader*>(unit.shared);
            // A unit stopped by either side gets no copy and no callback.
            if (!unit.running || header == nullptr || Load(header->driverStopped) == 1 ||
                Load(header->clientStopped) == 1) {
                continue;
            }
            CopyInputs(unit);
            Period period{};
            period.unit = i;
            period.frames = periodFrames_;
            period.bytesPerSample = bytesPerSample_;
            for (unsigned j = 0; j < kAsioInputRings; ++j) {
                // The callback is handed pointers into halves, valid only during the call.
                period.inputs[j] = unit.halves.data() + j * halfBytes;
            }
            for (unsigned o = 0; o < kAsioOutputRings; ++o) {
                period.outputs[o] = unit.halves.data() + (kAsioInputRings + o) * halfBytes;
            }
            period.silent = silent;
            period.ordinal = ordinal_;
            if (callback_) {
                callback_(period);
            }
            CopyOutputs(unit);
        }
        // The ordinal rises once per switch, not once per unit, so every unit in one switch shares
        // it.
        ++ordinal_;
        (silent ? silentPeriods_ : periods_)++;
        // In low-latency mode each unit is told after all of its outputs have been written.
        if (lowLatency_ != 0) {
            for (unsigned i = 0; i < units_.size(); ++i) {
                Request(i, IOCTL_ASIO_OUTPUT_READY, nullptr, 0, 0);
            }
        }
    }
}

void AsioTestClient::IgnorePeriods()
{
    ProcessScope scope(process_);
    // Taken under the lock, so a period already being handled finishes first.
    Lock();
    ignorePeriods_ = true;
    Unlock();
}

AsioTestClient::Counters AsioTestClient::GetCounters() const
{
    // Plain reads of counters the streaming thread updates, so the values need not come from one
    // moment.
    Counters counters;
    counters.periods = periods_;
    counters.silentPeriods = silentPeriods_;
    counters.positionFailures = positionFailures_;
    counters.statusEvents = statusEvents_;
    counters.unitEvents = unitEvents_;
    counters.lastPeriodIndex = lastPeriodIndex_;
    counters.lastPeriodTimeMs = lastPeriodTimeMs_;
    return counters;
}

bool AsioTestClient::WaitForPeriods(uint64_t periods, DWORD timeoutMs)
{
    ProcessScope scope(process_);
    // Polls about once a millisecond; the timeout counts sleeps, so it is at least timeoutMs long.
    for (DWORD waited = 0; periods_ < periods; ++waited) {
        if (waited >= timeoutMs) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

} // namespace Sim
