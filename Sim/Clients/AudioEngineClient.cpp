// The audio engine client: KS requests from a user process through the I/O manager, and the
// copy into and out of the pins' cyclic buffers on its own period.
#include "Sim/Clients/AudioEngineClient.h"

#include "Platform/PortCls/PortClsHost.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Sim {

// Per-pin state shared between Start, the stream's thread and RunPeriod. It is created by Start
// and handed to the thread as its context. It is deleted only after that thread has ended, by
// ClosePin or StopStreaming.
struct AudioEngineClient::Stream
{
    AudioEngineClient* client;
    HANDLE pin;
    HANDLE thread;
    bool capture;
    Source source;
    ULONG periodMs;
    ULONG leadBytes;
    // Set by ClosePin or StopStreaming and read by the thread after each sleep, so it must be
    // atomic.
    std::atomic<bool> stop{false};
    // Linear byte counts: where the device is, and how far the client wrote (render) or read
    // (capture); the port's count of the device's bytes at the last period.
    uint64_t device = 0;
    uint64_t done = 0;
    // The last play offset within the cyclic buffer, in bytes. RunPeriod measures the advance from
    // it, so it starts at 0, the start of the buffer.
    ULONG lastOffset = 0;
    uint64_t lastMoved = 0;
};

namespace {

// Rounds up to a multiple of 8, the alignment of the ranges in a KSMULTIPLE_ITEM list. For
// example, 13 becomes 16 and 16 stays 16.
ULONG Align8(ULONG value)
{
    return (value + 7) & ~7UL;
}

} // namespace

// Minimum and maximum frequency are both `rate`, so an intersection can only answer that one rate.
KSDATARANGE_AUDIO AudioClientRange(ULONG rate, ULONG maximumBits)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = maximumBits;
    range.MinimumSampleFrequency = rate;
    range.MaximumSampleFrequency = rate;
    return range;
}

AudioEngineClient::AudioEngineClient(Process& process, const std::u16string& filterPath) : process_(process)
{
    ProcessScope scope(process_);
    filter_ = CreateFileW(reinterpret_cast<LPCWSTR>(filterPath.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    // The constructor cannot fail. Callers read the open's result through Error() and must not use
    // the client when it is not ERROR_SUCCESS.
    openError_ = filter_ == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

AudioEngineClient::~AudioEngineClient()
{
    StopStreaming();
    if (filter_ != INVALID_HANDLE_VALUE) {
        ProcessScope scope(process_);
        CloseHandle(filter_);
    }
}

std::vector<std::u16string> AudioEngineClient::WaveFilters(Process& process,
                                                           const std::vector<std::u16string>& paths)
{
    // Each path is opened by a temporary client whose destructor closes the filter again at the
    // end of the iteration. A path is kept when it has a render or a capture streaming pin.
    std::vector<std::u16string> filters;
    for (const std::u16string& path : paths) {
        AudioEngineClient probe(process, path);
        ULONG pin = 0;
        if (probe.Error() == ERROR_SUCCESS && (probe.FindStreamingPin(false, &pin) == ERROR_SUCCESS ||
                                               probe.FindStreamingPin(true, &pin) == ERROR_SUCCESS)) {
            filters.push_back(path);
        }
    }
    return filters;
}

std::u16string AudioEngineClient::FindFilter(const std::vector<std::u16string>& paths,
                                             const std::u16string& name)
{
    for (const std::u16string& path : paths) {
        size_t slash = path.rfind(u'\\');
        // Only the part after the last backslash is compared, and it must match exactly. A path
        // without a backslash never matches.
        if (slash != std::u16string::npos && path.compare(slash + 1, std::u16string::npos, name) == 0) {
            return path;
        }
    }
    return u"";
}

DWORD AudioEngineClient::Property(HANDLE target, const GUID& set, ULONG id, ULONG flags, const void* instance,
                                  ULONG instanceSize, void* value, ULONG valueSize, ULONG* returned)
{
    ProcessScope scope(process_);
    // The request is a KSPROPERTY followed directly by the instance bytes. Both it and the value
    // buffer live in the process's memory, so the request is made as that process would make it.
    ULONG inputSize = sizeof(KSPROPERTY) + instanceSize;
    auto input = static_cast<PUCHAR>(process_.AllocateUserMemory(inputSize));
    auto output = valueSize != 0 ? static_cast<PUCHAR>(process_.AllocateUserMemory(valueSize)) : nullptr;
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    std::memcpy(input, &property, sizeof(property));
    if (instanceSize != 0) {
        std::memcpy(input + sizeof(property), instance, instanceSize);
    }
    // The value is copied in before the request, so a SET carries it. It is copied back afterwards
    // even when the request fails, so a GET caller always gets the buffer's final contents.
    if (valueSize != 0) {
        std::memcpy(output, value, valueSize);
    }
    DWORD bytes = 0;
    // A null target means the filter handle.
    BOOL ok = DeviceIoControl(target != nullptr ? target : filter_, IOCTL_KS_PROPERTY, input, inputSize,
                              output, valueSize, &bytes, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (valueSize != 0) {
        std::memcpy(value, output, valueSize);
        process_.FreeUserMemory(output);
    }
    process_.FreeUserMemory(input);
    // The byte count is reported even on failure. Intersect relies on this to learn the size a
    // ERROR_MORE_DATA answer asks for.
    if (returned != nullptr) {
        *returned = bytes;
    }
    return error;
}

DWORD AudioEngineClient::FindStreamingPin(bool capture, ULONG* pin)
{
    ULONG count = 0;
    DWORD error = Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, nullptr, 0,
                           &count, sizeof(count), nullptr);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Pin ids run from 0 to the count the filter reports. A pin whose flow or communication cannot
    // be read is skipped rather than ending the search.
    for (ULONG id = 0; id < count; ++id) {
        KSP_PIN instance = {};
        instance.PinId = id;
        ULONG flow = 0;
        ULONG communication = 0;
        const ULONG instanceSize = sizeof(KSP_PIN) - sizeof(KSPROPERTY);
        const auto pinPart = reinterpret_cast<const UCHAR*>(&instance) + sizeof(KSPROPERTY);
        if (Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, pinPart,
                     instanceSize, &flow, sizeof(flow), nullptr) != ERROR_SUCCESS ||
            Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_TYPE_GET, pinPart,
                     instanceSize, &communication, sizeof(communication), nullptr) != ERROR_SUCCESS) {
            continue;
        }
        // Only sink pins are streaming pins here. Render wants data flowing into the pin
        // (KSPIN_DATAFLOW_IN) and capture wants it flowing out.
        if (communication != KSPIN_COMMUNICATION_SINK ||
            flow != ULONG(capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) {
            continue;
        }
        // The pin's ranges are read into a fixed 1024-byte buffer. A pin whose request fails with
        // this size is skipped like any other failure.
        std::vector<uint8_t> ranges(1024);
        if (Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, pinPart,
                     instanceSize, ranges.data(), ULONG(ranges.size()), nullptr) != ERROR_SUCCESS) {
            continue;
        }
        KSMULTIPLE_ITEM header;
        std::memcpy(&header, ranges.data(), sizeof(header));
        ULONG offset = sizeof(header);
        // The list walk is a KSMULTIPLE_ITEM header, then ranges each aligned to 8 and each
        // FormatSize bytes long. The first range with an audio major format and a WAVEFORMATEX
        // specifier selects the pin.
        for (ULONG i = 0; i < header.Count && offset + sizeof(KSDATARANGE) <= header.Size; ++i) {
            offset = Align8(offset);
            KSDATARANGE range;
            std::memcpy(&range, ranges.data() + offset, sizeof(range));
            if (IsEqualGUIDAligned(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
                *pin = id;
                return ERROR_SUCCESS;
            }
            offset += range.FormatSize;
        }
    }
    return ERROR_NOT_FOUND;
}

DWORD AudioEngineClient::Intersect(ULONG pin, const KSDATARANGE_AUDIO& range, std::vector<uint8_t>* format)
{
    // KSP_PIN's pin part, then a KSMULTIPLE_ITEM holding the one range.
    std::vector<uint8_t> instance(sizeof(KSP_PIN) - sizeof(KSPROPERTY) + sizeof(KSMULTIPLE_ITEM) +
                                  sizeof(range));
    // This is the KSP_PIN part after its KSPROPERTY: PinId, then a reserved ULONG set to 0.
    ULONG pinPart[2] = {pin, 0};
    KSMULTIPLE_ITEM list = {ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof(range)), 1};
    std::memcpy(instance.data(), pinPart, sizeof(pinPart));
    std::memcpy(instance.data() + sizeof(pinPart), &list, sizeof(list));
    std::memcpy(instance.data() + sizeof(pinPart) + sizeof(list), &range, sizeof(range));
    ULONG needed = 0;
    // The first request has no output buffer and only asks for the size. ERROR_MORE_DATA is the
    // expected answer. A success with no buffer is treated as ERROR_INVALID_DATA, because it gave
    // no format to read.
    DWORD error = Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                           instance.data(), ULONG(instance.size()), nullptr, 0, &needed);
    if (error != ERROR_MORE_DATA) {
        return error == ERROR_SUCCESS ? ERROR_INVALID_DATA : error;
    }
    format->assign(needed, 0);
    ULONG returned = 0;
    error = Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                     instance.data(), ULONG(instance.size()), format->data(), needed, &returned);
    // On failure the format is left empty, so callers cannot mistake the zeroed buffer for a
    // format.
    format->resize(error == ERROR_SUCCESS ? returned : 0);
    return error;
}

DWORD AudioEngineClient::Propose(ULONG pin, const std::vector<uint8_t>& format)
{
    ULONG pinPart[2] = {pin, 0};
    std::vector<uint8_t> value = format;
    return Property(nullptr, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, pinPart,
                    sizeof(pinPart), value.data(), ULONG(value.size()), nullptr);
}

DWORD AudioEngineClient::OpenPin(ULONG pin, const std::vector<uint8_t>& format, HANDLE* handle)
{
    ProcessScope scope(process_);
    // KsCreatePin takes the KSPIN_CONNECT immediately followed by the data format. Both are built
    // in one buffer.
    std::vector<uint8_t> request(sizeof(KSPIN_CONNECT) + format.size());
    KSPIN_CONNECT connect = {};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pin;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    std::memcpy(request.data(), &connect, sizeof(connect));
    std::memcpy(request.data() + sizeof(connect), format.data(), format.size());
    *handle = nullptr;
    return KsCreatePin(filter_, reinterpret_cast<PKSPIN_CONNECT>(request.data()),
                       GENERIC_READ | GENERIC_WRITE, handle);
}

void AudioEngineClient::ClosePin(HANDLE pin)
{
    Stream* stream = nullptr;
    {
        // The stream is taken out of the list under the lock, but its thread is stopped and waited
        // for after the lock is released. RunPeriod takes lock_, so waiting while holding it would
        // never finish.
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            if ((*it)->pin == pin) {
                stream = *it;
                streams_.erase(it);
                break;
            }
        }
    }
    ProcessScope scope(process_);
    if (stream != nullptr) {
        stream->stop = true;
        WaitForSingleObject(stream->thread, INFINITE);
        CloseHandle(stream->thread);
        delete stream;
    }
    // The pin is taken to STOP even when no stream was running on it. Its streaming thread has
    // already ended at this point.
    SetState(pin, KSSTATE_STOP);
    CloseHandle(pin);
}

DWORD AudioEngineClient::SetState(HANDLE pin, ULONG state)
{
    ULONG value = state;
    return Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, nullptr, 0,
                    &value, sizeof(value), nullptr);
}

DWORD AudioEngineClient::GetState(HANDLE pin, KSSTATE* state)
{
    ULONG value = 0;
    DWORD error = Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET,
                           nullptr, 0, &value, sizeof(value), nullptr);
    *state = KSSTATE(value);
    return error;
}

DWORD AudioEngineClient::GetPosition(HANDLE pin, KSAUDIO_POSITION* position)
{
    *position = {};
    return Property(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, nullptr, 0,
                    position, sizeof(*position), nullptr);
}

DWORD AudioEngineClient::GetFormat(HANDLE pin, std::vector<uint8_t>* format)
{
    // A format is at most 512 bytes long (the port's limit); the answer says how many were used.
    format->assign(512, 0);
    ULONG returned = 0;
    DWORD error = Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET,
                           nullptr, 0, format->data(), ULONG(format->size()), &returned);
    format->resize(error == ERROR_SUCCESS ? returned : 0);
    return error;
}

DWORD AudioEngineClient::SetFormat(HANDLE pin, const std::vector<uint8_t>& format)
{
    std::vector<uint8_t> value = format;
    return Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET,
                    nullptr, 0, value.data(), ULONG(value.size()), nullptr);
}

DWORD AudioEngineClient::StartRender(HANDLE pin, Source source, ULONG leadMs, ULONG periodMs)
{
    return Start(pin, false, std::move(source), leadMs, periodMs);
}

DWORD AudioEngineClient::StartCapture(HANDLE pin, ULONG periodMs)
{
    return Start(pin, true, nullptr, 0, periodMs);
}

DWORD AudioEngineClient::Start(HANDLE pin, bool capture, Source source, ULONG leadMs, ULONG periodMs)
{
    ProcessScope scope(process_);
    Platform::PortCls::WavePinInfo info = {};
    // The pin's cyclic buffer must already exist and be non-empty. Its address and size come from
    // the port class host, not from a KS request.
    if (!NT_SUCCESS(Platform::PortCls::QueryWavePin(pin, &info)) || info.size == 0) {
        return ERROR_INVALID_HANDLE;
    }
    // The lead in bytes, whole frames of the pin's format. The framing cannot give it: it is one
    // engine period, which the unit's settings choose.
    std::vector<uint8_t> format;
    DWORD formatError = GetFormat(pin, &format);
    if (formatError != ERROR_SUCCESS) {
        return formatError;
    }
    WAVEFORMATEX wave = {};
    if (format.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        return ERROR_INVALID_DATA;
    }
    // The WAVEFORMATEX follows the KSDATAFORMAT header. nBlockAlign is the bytes per frame, and it
    // is used to round the lead down to whole frames.
    std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    if (wave.nBlockAlign == 0) {
        return ERROR_INVALID_DATA;
    }
    auto stream = new Stream;
    stream->client = this;
    stream->pin = pin;
    stream->capture = capture;
    stream->source = std::move(source);
    stream->periodMs = periodMs;
    // For example, 48000 Hz stereo 16-bit has 192000 bytes per second. With leadMs 20 that gives
    // 3840 bytes, already a multiple of the 4-byte block, and the result is then capped at the
    // buffer size.
    uint64_t lead = uint64_t(wave.nAvgBytesPerSec) * leadMs / 1000;
    stream->leadBytes = ULONG(std::min<uint64_t>(lead - lead % wave.nBlockAlign, info.size));
    if (!capture) {
        // Filled before RUN, as the engine primes a render stream.
        stream->source(info.buffer, stream->leadBytes);
        stream->done = stream->leadBytes;
        std::lock_guard<std::mutex> guard(lock_);
        counters_.bytesRendered += stream->leadBytes;
    }
    // The pin steps through ACQUIRE, PAUSE and RUN in that order. On the first failure the stream
    // is dropped, and the pin is left in whatever state it reached.
    for (ULONG state = KSSTATE_ACQUIRE; state <= KSSTATE_RUN; ++state) {
        DWORD error = SetState(pin, state);
        if (error != ERROR_SUCCESS) {
            delete stream;
            return error;
        }
    }
    // The thread is created only once the pin runs, and the stream is listed only once the thread
    // exists. ClosePin and StopStreaming therefore only ever see streams that have a thread.
    stream->thread = CreateThread(nullptr, 0, StreamThread, stream, 0, nullptr);
    if (stream->thread == nullptr) {
        DWORD error = GetLastError();
        delete stream;
        return error;
    }
    std::lock_guard<std::mutex> guard(lock_);
    streams_.push_back(stream);
    return ERROR_SUCCESS;
}

DWORD WINAPI AudioEngineClient::StreamThread(LPVOID context)
{
    auto stream = static_cast<Stream*>(context);
    while (!stream->stop) {
        // Each loop sleeps before it works, so the first period runs one period after RUN. Stop is
        // checked again after the sleep, so a stop set during the sleep skips that period.
        Sleep(stream->periodMs);
        if (!stream->stop) {
            stream->client->RunPeriod(*stream);
        }
    }
    return 0;
}

void AudioEngineClient::RunPeriod(Stream& stream)
{
    KSAUDIO_POSITION position;
    Platform::PortCls::WavePinInfo info = {};
    // If the position or the buffer cannot be read, the period is dropped entirely. It is not
    // counted, and the next period measures from the same lastOffset.
    if (GetPosition(stream.pin, &position) != ERROR_SUCCESS ||
        !NT_SUCCESS(Platform::PortCls::QueryWavePin(stream.pin, &info)) || info.size == 0) {
        return;
    }
    ULONG offset = ULONG(position.PlayOffset % info.size);
    // The advance assumes the device moved less than one buffer since the last period. For
    // example, with a 3840-byte buffer, lastOffset 3000 and a new offset of 500, the advance is
    // 3840 - 3000 + 500 = 1340 bytes.
    ULONG advance =
        offset >= stream.lastOffset ? offset - stream.lastOffset : info.size - stream.lastOffset + offset;
    stream.lastOffset = offset;
    stream.device += advance;
    // Counters, the source call and captured_ are all guarded by lock_. The render source
    // therefore runs while the lock is held.
    std::lock_guard<std::mutex> guard(lock_);
    counters_.periods++;
    if (info.bytesMoved < stream.lastMoved) {
        counters_.backwards++;
    }
    stream.lastMoved = info.bytesMoved;
    if (!stream.capture) {
        // An underrun moves the write position up to the device. The data that was missed is never
        // written, and the lead is refilled from there.
        if (stream.device > stream.done) {
            // The device played what was never written.
            counters_.underruns++;
            stream.done = stream.device;
        }
        uint64_t target = stream.device + stream.leadBytes;
        // The write is split at the end of the buffer. For example, with a 3840-byte buffer, done
        // 3500 and target 4200, it writes 340 bytes at offset 3500 and then 360 bytes at offset 0.
        while (stream.done < target) {
            ULONG at = ULONG(stream.done % info.size);
            ULONG chunk = ULONG(std::min<uint64_t>(target - stream.done, info.size - at));
            stream.source(info.buffer + at, chunk);
            stream.done += chunk;
            counters_.bytesRendered += chunk;
        }
        return;
    }
    // When the device is more than a whole buffer ahead, the oldest unread bytes are already
    // overwritten. Reading resumes at the oldest byte still in the buffer.
    if (stream.device - stream.done > info.size) {
        // The device wrote over what the client had not read.
        counters_.underruns++;
        stream.done = stream.device - info.size;
    }
    // Capture reads everything up to the device position, split at the wrap in the same way as
    // render.
    while (stream.done < stream.device) {
        ULONG at = ULONG(stream.done % info.size);
        ULONG chunk = ULONG(std::min<uint64_t>(stream.device - stream.done, info.size - at));
        captured_.insert(captured_.end(), info.buffer + at, info.buffer + at + chunk);
        stream.done += chunk;
        counters_.bytesCaptured += chunk;
    }
}

void AudioEngineClient::StopStreaming()
{
    std::vector<Stream*> streams;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The whole list is taken under the lock and emptied, so no other call can reach these
        // streams. The threads are joined outside the lock for the same reason as in ClosePin.
        streams.swap(streams_);
    }
    ProcessScope scope(process_);
    for (Stream* stream : streams) {
        stream->stop = true;
        WaitForSingleObject(stream->thread, INFINITE);
        CloseHandle(stream->thread);
        delete stream;
    }
}

AudioEngineClient::Counters AudioEngineClient::GetCounters()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Both getters return copies made under the lock, so a caller never sees a half-updated
    // period.
    return counters_;
}

std::vector<uint8_t> AudioEngineClient::Captured()
{
    std::lock_guard<std::mutex> guard(lock_);
    return captured_;
}

} // namespace Sim
