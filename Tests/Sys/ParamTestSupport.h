// Test doubles and a fixture for the device-parameter requests and reports: a transport that
// records the messages the driver sends on cable 1, a peak-stream engine that records how it is
// switched, and a high-speed unit started with both and with a collector of its own.
#pragma once

#include "DriverFixture.h"

#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/ObHost.h"
#include "Shared/DeviceParams.h"
#include "Sys/sysw10/DeviceParamBlock.h"
#include "Sys/sysw10/ExclusiveCollector.h"

#include <cstring>
#include <vector>

namespace SysTest {

using Bytes = std::vector<UCHAR>;

// Records every message; ParamDeviceLink.h links the simulated unit instead.
class RecordingSender final : public IExclusiveSender
{
public:
    BOOLEAN SendExclusive(const UCHAR* bytes, ULONG length, UsbMidiEncoderState* encoder) override
    {
        sent.emplace_back(bytes, bytes + length);
        encoders.push_back(encoder);
        return TRUE;
    }
    std::vector<Bytes> sent;
    std::vector<UsbMidiEncoderState*> encoders;
};

class RecordingEngine final : public IPeakStreamEngine
{
public:
    RecordingEngine()
    {
        KeInitializeSpinLock(&packetLock);
        KeInitializeEvent(&nodeSet, SynchronizationEvent, TRUE);
    }
    void AcquireNodeSet() override
    {
        KeWaitForSingleObject(&nodeSet, Executive, KernelMode, FALSE, nullptr);
        nodeSetHeld = true;
    }
    void ReleaseNodeSet() override
    {
        nodeSetHeld = false;
        KeSetEvent(&nodeSet, 0, FALSE);
    }
    KIRQL AcquirePackets() override
    {
        KIRQL irql;
        KeAcquireSpinLock(&packetLock, &irql);
        return irql;
    }
    void ReleasePackets(KIRQL irql) override { KeReleaseSpinLock(&packetLock, irql); }
    ULONG PeakStreamCount() override { return count; }
    void SetPeakStreamCount(ULONG value) override { count = value; }
    BOOLEAN NodesAttached() override { return nodesAttached; }
    void SetPeakFlag(BOOLEAN on, PRKEVENT event) override
    {
        flag = on;
        this->event = event;
        ++flagChanges;
    }
    void ZeroPeaks() override { ++zeroes; }
    void AcquireTimerResolution() override { ++timerResolution; }
    void ReleaseTimerResolution() override { --timerResolution; }
    ULONG PostStreamCommand(ULONG command, ULONG value) override
    {
        commands.push_back({command, value});
        return command == kStreamCommandStart ? startAnswer : 1;
    }
    ULONG CurrentRate() override { return 48000; }

    struct Posted
    {
        ULONG command;
        ULONG value;
        bool operator==(const Posted&) const = default;
    };
    KSPIN_LOCK packetLock;
    KEVENT nodeSet;
    bool nodeSetHeld = false;
    ULONG count = 0;
    BOOLEAN nodesAttached = FALSE;
    BOOLEAN flag = FALSE;
    PRKEVENT event = nullptr;
    int flagChanges = 0;
    int zeroes = 0;
    int timerResolution = 0;
    ULONG startAnswer = 1;
    std::vector<Posted> commands;
};

// The six header bytes, written out here rather than taken from the driver.
inline const Bytes kHeader = {0xF0, 0x7D, 0x10, 0x00, 0x42, 0x20};

// A complete message: header, command, address and data, checksum, F7.
inline Bytes Message(UCHAR command, std::initializer_list<UCHAR> addressAndData)
{
    Bytes m = kHeader;
    m.push_back(command);
    unsigned sum = 0;
    for (UCHAR b : addressAndData) {
        m.push_back(b);
        sum += b;
    }
    m.push_back((UCHAR)((0u - sum) & 0x7F));
    m.push_back(0xF7);
    return m;
}
inline Bytes Report(std::initializer_list<UCHAR> addressAndData)
{
    return Message(0x12, addressAndData);
}
inline Bytes WithChecksum(Bytes m)
{
    if (m.size() < 9) {
        return m; // no room for an address, a checksum and F7
    }
    unsigned sum = 0;
    for (size_t i = 7; i + 2 < m.size(); ++i) {
        sum += m[i];
    }
    m[m.size() - 2] = (UCHAR)((0u - sum) & 0x7F);
    return m;
}

// References held on the process's event object, besides the handle.
inline LONG_PTR EventReferences(Sim::Process& process, HANDLE event)
{
    Sim::ProcessScope scope(process);
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, KernelMode, &object, nullptr))) {
        return -1;
    }
    LONG_PTR count = Platform::ObjectReferenceCount(object) - 1;
    ObDereferenceObject(object);
    return count;
}

class ParamFixture : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        unit_ = StartUnit();
        StartParams(unit_);
    }
    void TearDown() override
    {
        StopParams(unit_);
        DriverFixture::TearDown();
    }

    void StartParams(TestUnit* unit)
    {
        std::memset(&collector_, 0, sizeof(collector_));
        DeviceParamLinks links = {Sender(), &collector_, &engine_};
        DeviceParamStart(Block(unit), &links);
    }
    void StopParams(TestUnit* unit)
    {
        if (unit != nullptr && !unit->stopped) {
            DeviceParamStop(Block(unit));
        }
    }

    // Where the block's messages go: the recording transport unless a fixture links a device.
    virtual IExclusiveSender* Sender() { return &sender_; }

    static DeviceParamBlock* Block(TestUnit* unit) { return &unit->adapter->usbDevice.paramBlock; }
    DeviceParamBlock* Block() { return Block(unit_); }

    // One request from a process; the reply comes back in the returned record.
    DeviceParamStateReply Send(Sim::Process& process, ULONG command, ULONG p1 = 0, ULONG p2 = 0, ULONG p3 = 0,
                               ULONG p4 = 0, ULONG64 object = 0, UserResult* result = nullptr)
    {
        DeviceParamStateReply reply = {};
        reply.request.command = command;
        reply.request.param1 = p1;
        reply.request.param2 = p2;
        reply.request.param3 = p3;
        reply.request.param4 = p4;
        reply.request.object = object;
        ULONG bytes = command == PARAM_READ_STATE    ? kParamRequestStateBytes
                      : command == PARAM_READ_LEVELS ? kParamRequestLevelsBytes
                                                     : kParamRequestBytes;
        UserResult r = UserIoctl(process, unit_->number, IOCTL_PARAM_REQUEST, &reply, bytes, bytes);
        if (result != nullptr) {
            *result = r;
        }
        return reply;
    }
    DeviceParamStateReply Send(ULONG command, ULONG p1 = 0, ULONG p2 = 0, ULONG p3 = 0, ULONG p4 = 0)
    {
        return Send(Process64(), command, p1, p2, p3, p4);
    }
    DeviceStateBlock ReadState() { return Send(PARAM_READ_STATE).state; }
    DeviceParamLevelsReply ReadLevels()
    {
        DeviceParamStateReply reply = Send(PARAM_READ_LEVELS);
        DeviceParamLevelsReply levels;
        std::memcpy(&levels, &reply, sizeof(levels));
        return levels;
    }

    // Feeds bytes to the collector as cable-1 USB-MIDI packets of one to three bytes each.
    void FeedBytes(const Bytes& bytes)
    {
        for (UCHAR b : bytes) {
            ExclusiveCollectorPutByte(&collector_, b);
        }
    }
    void FeedPacket(UCHAR header, UCHAR b1, UCHAR b2 = 0, UCHAR b3 = 0)
    {
        const UCHAR packet[4] = {header, b1, b2, b3};
        ExclusiveCollectorOnPacket(&collector_, packet);
    }
    // The message as the device's USB-MIDI encoder would cut it on a cable.
    void FeedAsPackets(const Bytes& m, UCHAR cable = 1)
    {
        size_t i = 0;
        while (m.size() - i > 3) {
            FeedPacket((UCHAR)(cable << 4 | 0x4), m[i], m[i + 1], m[i + 2]);
            i += 3;
        }
        size_t rest = m.size() - i;
        UCHAR cin = rest == 1 ? 0x5 : rest == 2 ? 0x6 : 0x7;
        FeedPacket((UCHAR)(cable << 4 | cin), m[i], rest > 1 ? m[i + 1] : 0, rest > 2 ? m[i + 2] : 0);
    }

    // An event of the process (auto-reset, so that each wait consumes one signal).
    HANDLE CreateEvent(Sim::Process& process)
    {
        Sim::ProcessScope scope(process);
        return CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    bool Signalled(Sim::Process& process, HANDLE event)
    {
        Sim::ProcessScope scope(process);
        return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    }
    void Close(Sim::Process& process, HANDLE handle)
    {
        Sim::ProcessScope scope(process);
        CloseHandle(handle);
    }
    LONG_PTR References(Sim::Process& process, HANDLE event) { return EventReferences(process, event); }

    TestUnit* unit_ = nullptr;
    RecordingSender sender_;
    RecordingEngine engine_;
    ExclusiveCollector collector_;
};

} // namespace SysTest
