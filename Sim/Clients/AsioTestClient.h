// An ASIO client as the ASIO driver is one to the kernel driver, kept small for the tests. From a
// simulated user process (64-bit or 32-bit) it opens its units (the first is the master),
// registers its events and its streaming thread with each, maps one shared buffer per unit,
// presets the output rings with the output lead, starts the units in slot order and arms the
// period event on the master. Its streaming thread then waits for the period event, asks the
// master for the position, moves one period per channel between the rings and the caller's
// callback (catching up with silent periods when it fell behind) and, in low-latency mode, tells
// every unit that its output is ready. Stop, unmap and unregister undo it in reverse order.
// Each step answers ERROR_SUCCESS or the Win32 error of the request that failed; every request
// is one synchronous DeviceIoControl on the unit's handle with the record in the process's memory.
#pragma once

#include "Platform/Win32/Windows.h"
#include "Shared/ControlRecords.h"
#include "Sim/Core/Process.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Sim {

class AsioTestClient
{
public:
    // One period of one unit as the streaming thread hands it over: the input rings' period per
    // input channel, and where each output channel's period goes (both in the client's own
    // buffers; samples little-endian, 2 or 4 bytes).
    struct Period
    {
        unsigned unit; // index among the client's units, the master first
        uint32_t frames;
        uint32_t bytesPerSample;
        const uint8_t* inputs[kAsioInputRings];
        uint8_t* outputs[kAsioOutputRings];
        bool silent;      // a catch-up period that a host would not see
        uint64_t ordinal; // periods handed over so far, this one not counted
    };
    using PeriodCallback = std::function<void(const Period&)>;

    // What the streaming thread did.
    struct Counters
    {
        uint64_t periods = 0;       // buffer switches a host saw
        uint64_t silentPeriods = 0; // catch-up switches: each one a period the client missed
        uint64_t positionFailures = 0;
        uint64_t statusEvents = 0;
        uint64_t unitEvents = 0;
        uint32_t lastPeriodIndex = 0;
        uint32_t lastPeriodTimeMs = 0;
    };

    AsioTestClient(Process& process, std::vector<ULONG> unitNumbers);
    // Ends the streaming thread and closes what is open, sending no request.
    ~AsioTestClient();
    AsioTestClient(const AsioTestClient&) = delete;
    AsioTestClient& operator=(const AsioTestClient&) = delete;

    // The steps, in the order the kernel driver relies on.
    DWORD Open();         // the units' handles, the events and the (waiting) streaming thread
    DWORD Register();     // IOCTL_ASIO_REGISTER on every unit, the master first
    DWORD QuerySession(); // the master's rate made the session rate, sample size, buffer size,
                          // latencies, low-latency mode, settings, then IOCTL_ASIO_SET_SESSION_INFO
                          // on every unit
    // Allocates and maps the shared buffers; periodFrames 0 takes the master's buffer size.
    DWORD MapBuffers(uint32_t periodFrames = 0);
    DWORD Start(PeriodCallback callback);
    DWORD Stop();
    DWORD Unmap();
    DWORD Unregister();
    // Ends the streaming thread, closes the events and handles and frees the buffers (no request).
    void Close();
    // From now on the streaming thread leaves the shared buffers alone (a host that abandoned
    // them); it returns once a period it is handling is done.
    void IgnorePeriods();
    // Open, Register, QuerySession, MapBuffers and Start; and Stop, Unmap, Unregister and Close.
    DWORD StartSession(PeriodCallback callback, uint32_t periodFrames = 0);
    DWORD EndSession();

    // One request on a unit's handle, the record copied into and out of the process's memory.
    DWORD Request(unsigned unit, ULONG code, void* record, ULONG inBytes, ULONG outBytes,
                  DWORD* returned = nullptr);

    Process& GetProcess() { return process_; }
    size_t UnitCount() const { return units_.size(); }
    HANDLE UnitHandle(unsigned unit) const { return units_[unit].handle; }
    HANDLE StreamingThread() const { return thread_; }
    HANDLE PeriodEvent() const { return events_[kPeriodEvent]; }
    HANDLE StatusEvent() const { return events_[kStatusEvent]; }
    RegisterBlock& Registration(unsigned unit) { return units_[unit].registration; }

    uint32_t SampleRate() const { return sampleRate_; }
    uint32_t BytesPerSample() const { return bytesPerSample_; }
    uint32_t PeriodFrames() const { return periodFrames_; }
    bool LowLatency() const { return lowLatency_ != 0; }
    const BufferSizeBlock& Sizes() const { return sizes_; }
    // The kernel's latencies, and the ones a host is told (input N + A, output B + p + q, or
    // B + q in low-latency mode), in frames.
    const LatencyBlock& KernelLatencies() const { return latencies_; }
    uint32_t HostInputLatency() const;
    uint32_t HostOutputLatency() const;
    // The output lead q that Start presets (frames).
    uint32_t OutputLead() const;

    // The unit's shared buffer (its header, then the rings), or null.
    SharedBufferHeader* Header(unsigned unit) const;
    uint8_t* Ring(unsigned unit, unsigned ring) const;
    uint32_t SharedBytes() const { return sharedBytes_; }
    Counters GetCounters() const;
    // Waits in virtual time until `periods` host periods have passed or `timeoutMs` has; answers
    // whether they have.
    bool WaitForPeriods(uint64_t periods, DWORD timeoutMs);

private:
    static constexpr unsigned kMaxUnits = 4;
    static constexpr unsigned kQuitEvent = 0;
    static constexpr unsigned kStatusEvent = kMaxUnits + 1;
    static constexpr unsigned kPeriodEvent = kMaxUnits + 2;
    static constexpr unsigned kEventCount = kMaxUnits + 3;

    struct Unit
    {
        ULONG number = 0;
        HANDLE handle = INVALID_HANDLE_VALUE;
        RegisterBlock registration{};
        uint8_t* shared = nullptr;   // the SharedBuffer in the process's memory
        std::vector<uint8_t> halves; // the client's own period per channel
        bool running = false;
    };

    static DWORD WINAPI StreamingThreadEntry(LPVOID context);
    DWORD Run();
    void OnPeriod();
    void BufferSwitch(bool silent);
    void CopyInputs(Unit& unit);
    void CopyOutputs(Unit& unit);
    void ResetHeader(Unit& unit);
    uint64_t HandleField(HANDLE handle) const;
    void Lock();
    void Unlock();

    Process& process_;
    std::vector<Unit> units_;
    HANDLE events_[kEventCount] = {};
    HANDLE callbackLock_ = nullptr; // an auto-reset event used as a lock: threads of the process wait on it
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    void* scratch_ = nullptr;       // records of the control thread's requests
    void* streamScratch_ = nullptr; // records of the streaming thread's requests

    uint32_t sampleRate_ = 44100;
    uint32_t bytesPerSample_ = 2;
    uint32_t periodFrames_ = 0;
    uint32_t lowLatency_ = 0;
    uint32_t bufSize2_ = 5;
    BufferSizeBlock sizes_{};
    LatencyBlock latencies_{};
    uint32_t sharedBytes_ = 0;

    PeriodCallback callback_;
    bool started_ = false;
    bool ignorePeriods_ = false;
    uint32_t driverPeriodIndex_ = 0;
    uint64_t ordinal_ = 0;
    std::atomic<uint64_t> periods_{0};
    std::atomic<uint64_t> silentPeriods_{0};
    std::atomic<uint64_t> positionFailures_{0};
    std::atomic<uint64_t> statusEvents_{0};
    std::atomic<uint64_t> unitEvents_{0};
    std::atomic<uint32_t> lastPeriodIndex_{0};
    std::atomic<uint32_t> lastPeriodTimeMs_{0};
};

} // namespace Sim
