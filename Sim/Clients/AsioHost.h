// A small ASIO host, as audio programs are: it finds the drivers under HKLM\SOFTWARE\ASIO (in the
// registry view of its process's width), creates one through COM, asks it what it offers, makes
// buffers for all its channels with its callbacks, and streams: at every bufferSwitch it reads
// the inputs of the half it is handed and writes the outputs of that half. It answers asioMessage
// as hosts do and records what it was told. Everything runs in one simulated process (64-bit or
// 32-bit); the driver calls bufferSwitch from its own thread in that process. The header shows no
// COM or ASIO declaration, so that tests that also see the kernel's headers can include it.
#pragma once

#include "Platform/Win32/Windows.h"
#include "Sim/Core/Process.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Sim {

struct AsioDriverEntry
{
    std::string name; // the key name below SOFTWARE\ASIO
    std::string description;
    std::string clsid; // as registered, in braces
};

class AsioHost
{
public:
    // What the driver reported.
    struct Report
    {
        std::string driverName;
        LONG driverVersion = 0;
        std::string errorMessage;
        LONG inputs = 0;
        LONG outputs = 0;
        LONG minSize = 0;
        LONG maxSize = 0;
        LONG preferredSize = 0;
        LONG granularity = 0;
        LONG inputLatency = 0;
        LONG outputLatency = 0;
        double sampleRate = 0;
        std::vector<std::string> inputNames;
        std::vector<std::string> outputNames;
        LONG sampleType = 0;
    };

    // One buffer switch as the host's callback sees it: the half's input and output buffers (by
    // channel, inputs and outputs as created), its frames and sample bytes.
    struct Switch
    {
        LONG half;
        LONG frames;
        ULONG sampleBytes;
        std::vector<const BYTE*> inputs;
        std::vector<BYTE*> outputs;
        uint64_t ordinal; // switches before this one
    };
    using SwitchHook = std::function<void(const Switch&)>;

    explicit AsioHost(Process& process);
    // Stops and releases a driver still held (as a host that quits does).
    ~AsioHost();
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // regsvr32 of a driver library by its path, in the host's process: the export's result.
    LONG RegisterServer(const std::u16string& path);
    std::vector<AsioDriverEntry> FindDrivers();
    // CoInitialize and CoCreateInstance of the named driver; the COM result.
    LONG Create(const std::string& name);
    bool HasDriver() const;
    LONG Init();
    // Queries names, channels, buffer sizes, rate, latencies and channel names.
    LONG Query(Report* report);
    // Buffers for every channel (frames 0: the preferred size), with the host's callbacks.
    LONG CreateBuffers(LONG frames = 0);
    // Buffers for the first `inputs` input and `outputs` output channels only.
    LONG CreateBuffersFor(LONG inputs, LONG outputs, LONG frames);
    // getSamplePosition: the samples and the time stamp in nanoseconds.
    LONG SamplePosition(uint64_t* samples, uint64_t* stampNs);
    // canSampleRate and setSampleRate: the ASIO result.
    LONG CanSampleRate(double rate);
    LONG SetSampleRate(double rate);
    LONG Start();
    LONG Stop();
    LONG DisposeBuffers();
    // Releases the driver (its last reference) and CoUninitialize.
    ULONG Release();
    // Stop, DisposeBuffers, Release.
    void Close();

    // Called at every non-silent switch before the host's own handling.
    void SetSwitchHook(SwitchHook hook);

    // What the host saw.
    uint64_t Switches() const { return switches_.load(); }
    // Switches the sample position says were skipped (a position step of more than one buffer).
    uint64_t MissedSwitches() const { return missed_.load(); }
    uint64_t ResetRequests() const { return resetRequests_.load(); }
    std::vector<LONG> Messages() const;
    LONG BufferFrames() const { return frames_; }
    uint64_t LastSamplePosition() const { return lastPosition_.load(); }

private:
    struct Detail; // the driver, the callbacks and the buffer records
    static void OnSwitch(AsioHost* host, LONG index);
    static LONG OnMessage(AsioHost* host, LONG selector, LONG value);
    void HandleSwitch(LONG index);
    LONG HandleMessage(LONG selector, LONG value);

    Process& process_;
    std::unique_ptr<Detail> detail_;
    bool comInitialized_ = false;
    LONG inputs_ = 0;
    LONG outputs_ = 0;
    LONG frames_ = 0;
    ULONG sampleBytes_ = 4;
    std::atomic<uint64_t> switches_{0};
    std::atomic<uint64_t> missed_{0};
    std::atomic<uint64_t> resetRequests_{0};
    std::atomic<uint64_t> lastPosition_{0};
    bool havePosition_ = false;
    mutable std::mutex lock_;
    std::vector<LONG> messages_;
    SwitchHook hook_;
};

} // namespace Sim
