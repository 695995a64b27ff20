// A WaveCyclic miniport for the port's tests: a filter with a bridge pin out (0), a render pin
// (1), a capture pin (2) and a bridge pin in (3), stereo 16 to 32 bits at one rate, with a
// proposal property on the filter. Its streams take their buffer from the port's DMA channel
// and play a device: a timer moves the position with virtual time while they run, takes what a
// render buffer holds as it passes and writes a counting pattern into a capture buffer, and
// notifies the port every 10 ms. Everything is observed and steered through one shared record.
#pragma once

#include "Platform/Nt/Kernel.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace PortClsTest {

struct WaveDoubleRecord
{
    std::mutex lock;
    std::vector<std::string> calls; // "render:state(1)", "capture:release", "proposal(2)", ...
    ULONG rate = 48000;
    NTSTATUS newStreamStatus = STATUS_SUCCESS;
    NTSTATUS intersectionStatus = STATUS_NOT_IMPLEMENTED; // STATUS_SUCCESS: the miniport answers
    NTSTATUS setStateStatus = STATUS_SUCCESS;             // for RUN
    bool lendNoBuffer = false;                            // NewStream hands out a channel without a buffer
    bool unregisterOnRelease = false;                     // a stream's release unregisters its own filter
    PDEVICE_OBJECT device = nullptr;                      // for that unregistration
    std::vector<uint8_t> rendered;                        // what the device took from render buffers
    uint32_t captureCounter = 0; // the next 32-bit value written into capture buffers
    int liveMiniports = 0;
    int liveStreams = 0;
    int notifies = 0;
    PPORTWAVECYCLIC port = nullptr; // the last Init's port (not referenced)
};

WaveDoubleRecord& WaveRecord();
void ResetWaveRecord();
std::vector<std::string> TakeWaveCalls();

// A new miniport with one reference.
PUNKNOWN NewWaveMiniportDouble();

constexpr ULONG kWaveBridgeOut = 0;
constexpr ULONG kWaveRender = 1;
constexpr ULONG kWaveCapture = 2;
constexpr ULONG kWaveBridgeIn = 3;

// A stereo PCM format at the rate: extensible (104 bytes) or plain (82).
std::vector<uint8_t> WaveFormat(ULONG rate, WORD bits, WORD channels = 2, bool extensible = true);

} // namespace PortClsTest
