// A MIDI client as Windows' MIDI service is one: it opens a MIDI filter by its device interface
// path, creates its render and capture pins with the MIDI data format, runs them through the KS
// states, plays timed events into the render pin and records the capture pin's events with
// their time stamps from a thread of its own. It runs in a simulated user process; every call
// is made on a thread acting in that process.
#pragma once

#include "Platform/Win32/KsUser.h"
#include "Sim/Core/Process.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Sim {

struct MidiEvent
{
    uint64_t time = 0;          // render: milliseconds after the previous event; capture: 100 ns
    std::vector<uint8_t> bytes; // after the pin entered RUN
};

class MidiClient
{
public:
    // Opens the filter; Error() tells whether that worked.
    MidiClient(Process& process, const std::u16string& filterPath);
    ~MidiClient();
    MidiClient(const MidiClient&) = delete;
    MidiClient& operator=(const MidiClient&) = delete;

    DWORD Error() const { return openError_; }

    // Creates a pin with the MIDI stream format (or `format` when given): ERROR_SUCCESS and the
    // pin's handle, or the Win32 error.
    DWORD OpenPin(ULONG pinId, HANDLE* pin, const KSDATAFORMAT* format = nullptr);
    // Closes a pin (stopping it first when asked, as the service does).
    void ClosePin(HANDLE pin, bool stopFirst = true);
    // The state's value as the property carries it (KSSTATE_STOP ... KSSTATE_RUN, or another to
    // see it refused).
    DWORD SetState(HANDLE pin, ULONG state);
    DWORD GetState(HANDLE pin, KSSTATE* state);

    // One write request with the events (each with its delta in ms); answers when the pin has
    // written them all, or the error.
    DWORD Play(HANDLE pin, const std::vector<MidiEvent>& events);
    // One read request of `bufferBytes`: the events it came back with, times in 100 ns after RUN.
    DWORD ReadOnce(HANDLE pin, ULONG bufferBytes, std::vector<MidiEvent>* events);

    // Plays the requests (each a run of events) one after another from a thread of the process;
    // WaitPlayed waits for it and answers the first error.
    DWORD StartPlaying(HANDLE pin, std::vector<std::vector<MidiEvent>> requests);
    DWORD WaitPlayed();

    // Records the capture pin from a thread of the process until StopRecording, which stops the
    // pin (the waiting read comes back) and waits for the thread.
    DWORD StartRecording(HANDLE pin);
    void StopRecording();
    // What was recorded so far, and its bytes run together.
    std::vector<MidiEvent> Recorded();
    std::vector<uint8_t> RecordedBytes();
    size_t RecordedCount();
    // Waits (in virtual time, polling every millisecond) until `count` bytes were recorded or the
    // timeout passed; answers whether they were.
    bool WaitForBytes(size_t count, DWORD timeoutMs);

private:
    static DWORD WINAPI RecordThread(LPVOID context);
    static DWORD WINAPI PlayThread(LPVOID context);

    Process& process_;
    HANDLE filter_ = INVALID_HANDLE_VALUE;
    DWORD openError_ = ERROR_SUCCESS;
    HANDLE recordPin_ = nullptr;
    HANDLE recordThread_ = nullptr;
    HANDLE playPin_ = nullptr;
    HANDLE playThread_ = nullptr;
    std::vector<std::vector<MidiEvent>> playRequests_;
    std::mutex recordLock_;
    std::vector<MidiEvent> recorded_;
    size_t recordedBytes_ = 0;
};

// The MIDI stream data format of a pin create (KSDATAFORMAT_TYPE_MUSIC, SUBTYPE_MIDI, no
// specifier).
KSDATAFORMAT MidiStreamFormat();

} // namespace Sim
