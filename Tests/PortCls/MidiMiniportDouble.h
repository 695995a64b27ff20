// A MIDI miniport for the port's tests: a filter with a render pin (0), a bridge pin (1) and a
// capture pin (2); streams that record what the port calls, with the virtual time, and that give
// the port bytes a test queues. Everything is observed through one shared record.
#pragma once

#include "Platform/Nt/Kernel.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace PortClsTest {

struct MidiDoubleRecord
{
    std::mutex lock;
    std::vector<std::string> calls; // "render:state(1)", "capture:release", ...
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes; // interrupt time, bytes taken
    std::deque<uint8_t> input;                                     // what capture streams' Read hands out
    NTSTATUS newStreamStatus = STATUS_SUCCESS;
    ULONG refuseWrites = 0; // Write calls that take nothing before taking all
    // Set by a test around its Notify: the thread inside Notify (a Read on it would be a Read
    // inside Notify; other threads may read at the same time).
    std::thread::id notifying;
    bool readWhileNotifying = false;
    int reads = 0;
    int liveMiniports = 0;
    int liveStreams = 0;
    PPORTMIDI port = nullptr;      // the last Init's port (not referenced)
    PSERVICEGROUP group = nullptr; // the miniport's service group (not referenced)
};

MidiDoubleRecord& MidiRecord();
void ResetMidiRecord();
std::vector<std::string> TakeMidiCalls();

// A new miniport with one reference.
PUNKNOWN NewMidiMiniportDouble();

constexpr ULONG kDoubleRenderPin = 0;
constexpr ULONG kDoubleBridgePin = 1;
constexpr ULONG kDoubleCapturePin = 2;

} // namespace PortClsTest
