// The MIDI client: KS requests from a user process through the I/O manager.
#include "Sim/Clients/MidiClient.h"

#include <cstring>

namespace Sim {

namespace {

// The buffer size for each read the record thread makes.
constexpr ULONG kRecordBufferBytes = 1024;

// Each MIDI record's bytes are padded to a multiple of 4. For example, 3 becomes 4 and 5 becomes
// 8.
ULONG RoundUp4(ULONG value)
{
    return (value + 3) & ~3UL;
}

DWORD StateProperty(HANDLE pin, ULONG flags, ULONG* state)
{
    // This uses the current process, so every caller must already be inside a ProcessScope. Both
    // the property and the value are placed in that process's memory.
    Process& process = CurrentProcess();
    auto property = static_cast<KSPROPERTY*>(process.AllocateUserMemory(sizeof(KSPROPERTY)));
    auto value = static_cast<ULONG*>(process.AllocateUserMemory(sizeof(ULONG)));
    property->Set = KSPROPSETID_Connection;
    property->Id = KSPROPERTY_CONNECTION_STATE;
    property->Flags = flags;
    *value = *state;
    DWORD returned = 0;
    // The same request serves both GET and SET, chosen by `flags`. The state passed in is the
    // value sent, and the one received replaces it.
    BOOL ok = DeviceIoControl(pin, IOCTL_KS_PROPERTY, property, sizeof(KSPROPERTY), value, sizeof(KSSTATE),
                              &returned, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    *state = *value;
    process.FreeUserMemory(property);
    process.FreeUserMemory(value);
    return error;
}

} // namespace

KSDATAFORMAT MidiStreamFormat()
{
    KSDATAFORMAT format = {};
    format.FormatSize = sizeof(KSDATAFORMAT);
    format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return format;
}

MidiClient::MidiClient(Process& process, const std::u16string& filterPath) : process_(process)
{
    ProcessScope scope(process_);
    filter_ = CreateFileW(reinterpret_cast<LPCWSTR>(filterPath.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    openError_ = filter_ == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

MidiClient::~MidiClient()
{
    WaitPlayed();
    StopRecording();
    if (filter_ != INVALID_HANDLE_VALUE) {
        ProcessScope scope(process_);
        CloseHandle(filter_);
    }
}

DWORD MidiClient::OpenPin(ULONG pinId, HANDLE* pin, const KSDATAFORMAT* format)
{
    ProcessScope scope(process_);
    KSDATAFORMAT midi = MidiStreamFormat();
    // A null format means the plain MIDI stream format. Only FormatSize bytes of the format are
    // sent, so a caller's format must carry its real size.
    const KSDATAFORMAT* used = format != nullptr ? format : &midi;
    // The connect request and the format follow each other in memory.
    std::vector<uint8_t> request(sizeof(KSPIN_CONNECT) + used->FormatSize);
    KSPIN_CONNECT connect = {};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pinId;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;
    std::memcpy(request.data(), &connect, sizeof(connect));
    std::memcpy(request.data() + sizeof(connect), used, used->FormatSize);
    *pin = nullptr;
    return KsCreatePin(filter_, reinterpret_cast<PKSPIN_CONNECT>(request.data()),
                       GENERIC_READ | GENERIC_WRITE, pin);
}

void MidiClient::ClosePin(HANDLE pin, bool stopFirst)
{
    // Closing the recording pin first stops and joins its thread, so the thread never reads from a
    // closed handle.
    if (pin == recordPin_) {
        StopRecording();
    }
    ProcessScope scope(process_);
    if (stopFirst) {
        ULONG state = KSSTATE_STOP;
        StateProperty(pin, KSPROPERTY_TYPE_SET, &state);
    }
    CloseHandle(pin);
}

DWORD MidiClient::SetState(HANDLE pin, ULONG state)
{
    ProcessScope scope(process_);
    return StateProperty(pin, KSPROPERTY_TYPE_SET, &state);
}

DWORD MidiClient::GetState(HANDLE pin, KSSTATE* state)
{
    ProcessScope scope(process_);
    ULONG value = KSSTATE_STOP;
    DWORD error = StateProperty(pin, KSPROPERTY_TYPE_GET, &value);
    *state = value <= KSSTATE_RUN ? KSSTATE(value) : KSSTATE_STOP;
    return error;
}

DWORD MidiClient::Play(HANDLE pin, const std::vector<MidiEvent>& events)
{
    ProcessScope scope(process_);
    ULONG length = 0;
    // Each event takes an 8-byte KSMUSICFORMAT and its bytes padded to 4. For example, two 3-byte
    // events need 2 * (8 + 4) = 24 bytes.
    for (const MidiEvent& event : events) {
        length += sizeof(KSMUSICFORMAT) + RoundUp4(ULONG(event.bytes.size()));
    }
    // An empty list still gets a one-byte allocation, and is sent with DataUsed 0.
    auto data = static_cast<uint8_t*>(process_.AllocateUserMemory(length == 0 ? 1 : length));
    auto header = static_cast<KSSTREAM_HEADER*>(process_.AllocateUserMemory(sizeof(KSSTREAM_HEADER)));
    ULONG offset = 0;
    for (const MidiEvent& event : events) {
        // The event's time is sent as the record's TimeDeltaMs, truncated to 32 bits. It is a
        // delta from the previous record, not an absolute time.
        KSMUSICFORMAT music{ULONG(event.time), ULONG(event.bytes.size())};
        std::memcpy(data + offset, &music, sizeof(music));
        std::memcpy(data + offset + sizeof(music), event.bytes.data(), event.bytes.size());
        offset += sizeof(music) + RoundUp4(music.ByteCount);
    }
    header->Size = sizeof(KSSTREAM_HEADER);
    header->Data = data;
    header->FrameExtent = length;
    header->DataUsed = length;
    DWORD returned = 0;
    // The write is synchronous. The buffers are freed only after DeviceIoControl returns, whatever
    // its result.
    BOOL ok = DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, header, sizeof(KSSTREAM_HEADER),
                              &returned, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    process_.FreeUserMemory(header);
    process_.FreeUserMemory(data);
    return error;
}

DWORD MidiClient::ReadOnce(HANDLE pin, ULONG bufferBytes, std::vector<MidiEvent>* events)
{
    ProcessScope scope(process_);
    auto data = static_cast<uint8_t*>(process_.AllocateUserMemory(bufferBytes));
    auto header = static_cast<KSSTREAM_HEADER*>(process_.AllocateUserMemory(sizeof(KSSTREAM_HEADER)));
    header->Size = sizeof(KSSTREAM_HEADER);
    header->Data = data;
    header->FrameExtent = bufferBytes;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(pin, IOCTL_KS_READ_STREAM, nullptr, 0, header, sizeof(KSSTREAM_HEADER),
                              &returned, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok) {
        // Times are kept in 100-ns units. They start at the header's presentation time when it is
        // marked valid, otherwise at 0, and each record's millisecond delta is added times 10000.
        uint64_t time =
            (header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) ? header->PresentationTime.Time : 0;
        ULONG offset = 0;
        while (offset + sizeof(KSMUSICFORMAT) <= header->DataUsed) {
            KSMUSICFORMAT music;
            std::memcpy(&music, data + offset, sizeof(music));
            // ByteCount is clamped to what is left of DataUsed, so a short last record yields
            // fewer bytes instead of reading past the data. The next offset uses the clamped count
            // padded to 4.
            ULONG count = std::min<ULONG>(music.ByteCount, header->DataUsed - offset - sizeof(music));
            time += uint64_t(music.TimeDeltaMs) * 10000;
            MidiEvent event;
            event.time = time;
            event.bytes.assign(data + offset + sizeof(music), data + offset + sizeof(music) + count);
            events->push_back(std::move(event));
            offset += sizeof(music) + RoundUp4(count);
        }
    }
    process_.FreeUserMemory(header);
    process_.FreeUserMemory(data);
    return error;
}

DWORD WINAPI MidiClient::RecordThread(LPVOID context)
{
    auto client = static_cast<MidiClient*>(context);
    // The thread reads until a read fails. StopRecording takes the pin to STOP and then waits for
    // this thread. ERROR_OPERATION_ABORTED counts as a normal end, with exit code 0.
    for (;;) {
        std::vector<MidiEvent> events;
        DWORD error = client->ReadOnce(client->recordPin_, kRecordBufferBytes, &events);
        if (error != ERROR_SUCCESS) {
            return error == ERROR_OPERATION_ABORTED ? 0 : error;
        }
        std::lock_guard<std::mutex> lock(client->recordLock_);
        for (MidiEvent& event : events) {
            client->recordedBytes_ += event.bytes.size();
            client->recorded_.push_back(std::move(event));
        }
    }
}

DWORD WINAPI MidiClient::PlayThread(LPVOID context)
{
    auto client = static_cast<MidiClient*>(context);
    // Requests are played in order, one synchronous write each. The first failure ends the thread
    // with that error, and WaitPlayed returns it.
    for (const std::vector<MidiEvent>& request : client->playRequests_) {
        DWORD error = client->Play(client->playPin_, request);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

DWORD MidiClient::StartPlaying(HANDLE pin, std::vector<std::vector<MidiEvent>> requests)
{
    // A previous playback is finished first, because its thread still reads playPin_ and
    // playRequests_.
    WaitPlayed();
    playPin_ = pin;
    playRequests_ = std::move(requests);
    ProcessScope scope(process_);
    playThread_ = CreateThread(nullptr, 0, PlayThread, this, 0, nullptr);
    return playThread_ != nullptr ? ERROR_SUCCESS : GetLastError();
}

DWORD MidiClient::WaitPlayed()
{
    if (playThread_ == nullptr) {
        return ERROR_SUCCESS;
    }
    ProcessScope scope(process_);
    WaitForSingleObject(playThread_, INFINITE);
    // This value is kept only if GetExitCodeThread does not fill it in.
    DWORD result = ERROR_GEN_FAILURE;
    GetExitCodeThread(playThread_, &result);
    CloseHandle(playThread_);
    playThread_ = nullptr;
    return result;
}

DWORD MidiClient::StartRecording(HANDLE pin)
{
    // The pin is recorded before the state change, so StopRecording and ClosePin can find it. If
    // RUN fails, no thread is started, and StopRecording then does nothing.
    recordPin_ = pin;
    DWORD error = SetState(pin, KSSTATE_RUN);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    ProcessScope scope(process_);
    recordThread_ = CreateThread(nullptr, 0, RecordThread, this, 0, nullptr);
    return recordThread_ != nullptr ? ERROR_SUCCESS : GetLastError();
}

void MidiClient::StopRecording()
{
    if (recordThread_ == nullptr) {
        return;
    }
    SetState(recordPin_, KSSTATE_STOP);
    ProcessScope scope(process_);
    WaitForSingleObject(recordThread_, INFINITE);
    CloseHandle(recordThread_);
    recordThread_ = nullptr;
}

std::vector<MidiEvent> MidiClient::Recorded()
{
    std::lock_guard<std::mutex> lock(recordLock_);
    return recorded_;
}

std::vector<uint8_t> MidiClient::RecordedBytes()
{
    std::lock_guard<std::mutex> lock(recordLock_);
    std::vector<uint8_t> bytes;
    for (const MidiEvent& event : recorded_) {
        bytes.insert(bytes.end(), event.bytes.begin(), event.bytes.end());
    }
    return bytes;
}

size_t MidiClient::RecordedCount()
{
    std::lock_guard<std::mutex> lock(recordLock_);
    return recordedBytes_;
}

bool MidiClient::WaitForBytes(size_t count, DWORD timeoutMs)
{
    ProcessScope scope(process_);
    // The loop polls once per 1-ms sleep, so timeoutMs counts polls. With 0 it checks once and
    // returns.
    for (DWORD waited = 0;; ++waited) {
        {
            std::lock_guard<std::mutex> lock(recordLock_);
            if (recordedBytes_ >= count) {
                return true;
            }
        }
        if (waited >= timeoutMs) {
            return false;
        }
        Sleep(1);
    }
}

} // namespace Sim
