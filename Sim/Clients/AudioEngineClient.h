// A client as Windows' audio engine is one: it finds a unit's wave filters among the port class
// device's interfaces, asks a pin for a format (data intersection) and proposes one, opens
// render and capture pins, runs them through the KS states, and moves the audio itself on a
// period of its own (10 ms of virtual time by default) from a thread of its process: it polls
// the pin's position and writes ahead of it into the cyclic buffer (render) or reads what the
// device wrote behind it (capture), counting the bytes moved and the underruns.
#pragma once

#include "Platform/Win32/KsUser.h"
#include "Sim/Core/Process.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Sim {

class AudioEngineClient
{
public:
    // Fills `bytes` bytes of render data, in stream order.
    using Source = std::function<void(uint8_t* data, size_t bytes)>;

    struct Counters
    {
        uint64_t periods = 0;       // periods the streaming thread ran
        uint64_t bytesRendered = 0; // written into the render buffer
        uint64_t bytesCaptured = 0; // read out of the capture buffer
        uint64_t underruns = 0; // render: the device passed the written data; capture: it lapped the reader
        uint64_t backwards = 0; // position reports that went back (other than a wrap)
    };

    // Opens the filter; Error() tells whether that worked.
    AudioEngineClient(Process& process, const std::u16string& filterPath);
    ~AudioEngineClient();
    AudioEngineClient(const AudioEngineClient&) = delete;
    AudioEngineClient& operator=(const AudioEngineClient&) = delete;

    DWORD Error() const { return openError_; }

    // The wave filters among the paths: those with a streaming pin of an audio data range.
    static std::vector<std::u16string> WaveFilters(Process& process,
                                                   const std::vector<std::u16string>& paths);
    // The path among `paths` whose reference string (the part after the last backslash) is
    // `name`; empty when none is.
    static std::u16string FindFilter(const std::vector<std::u16string>& paths, const std::u16string& name);

    // Any KS property of the filter (target NULL) or of a pin; `instance` follows the KSPROPERTY.
    DWORD Property(HANDLE target, const GUID& set, ULONG id, ULONG flags, const void* instance,
                   ULONG instanceSize, void* value, ULONG valueSize, ULONG* returned);
    // The first streaming (sink) pin of the direction with an audio data range.
    DWORD FindStreamingPin(bool capture, ULONG* pin);
    // The pin's format for a client range (KSPROPERTY_PIN_DATAINTERSECTION).
    DWORD Intersect(ULONG pin, const KSDATARANGE_AUDIO& range, std::vector<uint8_t>* format);
    // Proposes a format for the pin (KSPROPERTY_PIN_PROPOSEDATAFORMAT, set).
    DWORD Propose(ULONG pin, const std::vector<uint8_t>& format);

    DWORD OpenPin(ULONG pin, const std::vector<uint8_t>& format, HANDLE* handle);
    // Stops a streaming thread of the pin, takes the pin to STOP and closes it.
    void ClosePin(HANDLE pin);
    DWORD SetState(HANDLE pin, ULONG state);
    DWORD GetState(HANDLE pin, KSSTATE* state);
    DWORD GetPosition(HANDLE pin, KSAUDIO_POSITION* position);
    // The pin's data format (KSPROPERTY_CONNECTION_DATAFORMAT): GET answers the format the pin
    // streams with, SET asks for another (the stream refuses it while it runs).
    DWORD GetFormat(HANDLE pin, std::vector<uint8_t>* format);
    DWORD SetFormat(HANDLE pin, const std::vector<uint8_t>& format);

    // Render: fills `leadMs` of data from the source, runs the pin and keeps `leadMs` ahead of
    // the device on every period. Capture: runs the pin and reads what the device wrote.
    DWORD StartRender(HANDLE pin, Source source, ULONG leadMs = 20, ULONG periodMs = 10);
    DWORD StartCapture(HANDLE pin, ULONG periodMs = 10);
    // Ends the streaming threads (the pins stay in RUN).
    void StopStreaming();

    Counters GetCounters();
    std::vector<uint8_t> Captured();

private:
    struct Stream;
    static DWORD WINAPI StreamThread(LPVOID context);
    DWORD Start(HANDLE pin, bool capture, Source source, ULONG leadMs, ULONG periodMs);
    void RunPeriod(Stream& stream);

    Process& process_;
    HANDLE filter_ = INVALID_HANDLE_VALUE;
    DWORD openError_ = ERROR_SUCCESS;
    std::mutex lock_;
    std::vector<Stream*> streams_;
    Counters counters_;
    std::vector<uint8_t> captured_;
};

// A data range a client asks with: stereo, 16 to 32 bits, the rate.
KSDATARANGE_AUDIO AudioClientRange(ULONG rate, ULONG maximumBits = 32);

} // namespace Sim
