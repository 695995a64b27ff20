// Port class's MIDI port: subdevice registration and the device interfaces a client opens, pin
// creation, the KS state walked one step at a time, render events written at their due times,
// capture read on notification (later, never inside Notify) with time stamps, and the port's
// life against closes and unregistration.
#include "Platform/Nt/AllocationFaultHost.h"
#include "Platform/Nt/ExHost.h"
#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Clients/MidiClient.h"
#include "Tests/PortCls/MidiMiniportDouble.h"
#include "Tests/PortCls/PortClsTestDriver.h"
#include "Tests/Support/GivenUpKsRead.h"

#include <memory>

namespace PortClsTest {
namespace {

using Calls = std::vector<std::string>;

uint64_t Now()
{
    return KeQueryInterruptTimePrecise(nullptr);
}

class PortMidiFixture : public PortClsFixture
{
protected:
    PortMidiFixture() : process(machine.CreateProcess("midisrv", false))
    {
        ResetMidiRecord();
        EXPECT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        // The streams' owner holds the 1 ms timer resolution, as the driver does.
        ExSetTimerResolution(10000, TRUE);
        LARGE_INTEGER settle;
        settle.QuadPart = -200000; // the new resolution holds from the next tick
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        EXPECT_EQ(Register(L"Midi1-1"), STATUS_SUCCESS);
        TakeMidiCalls();
    }
    ~PortMidiFixture() override
    {
        client.reset();
        if (port != nullptr) {
            port->Release();
        }
        ExSetTimerResolution(0, FALSE);
    }

    // A port with the double for a miniport, registered under the name; the fixture keeps a
    // reference on the last one.
    NTSTATUS Register(const wchar_t* name)
    {
        PPORT made = nullptr;
        NTSTATUS status = PcNewPort(&made, CLSID_PortMidi);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        PUNKNOWN miniport = NewMidiMiniportDouble();
        status = made->Init(fdo, nullptr, miniport, nullptr, nullptr);
        miniport->Release();
        if (NT_SUCCESS(status)) {
            status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(name), made);
        }
        if (port != nullptr) {
            port->Release();
        }
        port = made;
        return status;
    }

    Sim::MidiClient& Client()
    {
        if (client == nullptr) {
            auto paths = Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO);
            EXPECT_EQ(paths.size(), 1u);
            client = std::make_unique<Sim::MidiClient>(process, paths.at(0));
            EXPECT_EQ(client->Error(), DWORD(ERROR_SUCCESS));
        }
        return *client;
    }

    HANDLE Pin(ULONG id)
    {
        HANDLE pin = nullptr;
        EXPECT_EQ(Client().OpenPin(id, &pin), DWORD(ERROR_SUCCESS));
        return pin;
    }

    // What a miniport does when bytes arrive: under its own spin lock at DISPATCH_LEVEL.
    void Arrive(std::vector<uint8_t> bytes)
    {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        {
            std::lock_guard<std::mutex> guard(MidiRecord().lock);
            MidiRecord().input.insert(MidiRecord().input.end(), bytes.begin(), bytes.end());
            MidiRecord().notifying = std::this_thread::get_id();
        }
        MidiRecord().port->Notify(MidiRecord().group);
        {
            std::lock_guard<std::mutex> guard(MidiRecord().lock);
            MidiRecord().notifying = std::thread::id();
        }
        KeReleaseSpinLock(&lock, irql);
    }

    Sim::Process& process;
    PPORT port = nullptr;
    std::unique_ptr<Sim::MidiClient> client;
};

TEST_F(PortMidiFixture, TheSubdeviceIsFoundUnderEachCategoryAndOpensOnlyByItsName)
{
    for (const GUID* category : {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE}) {
        auto paths = Platform::PortCls::SubdeviceInterfacePaths(fdo, *category);
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(paths[0].substr(paths[0].size() - 8), u"\\Midi1-1");
        Sim::MidiClient client(process, paths[0]);
        EXPECT_EQ(client.Error(), DWORD(ERROR_SUCCESS));
    }
    auto path = Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO)[0];
    Sim::MidiClient other(process, path.substr(0, path.size() - 1) + u"9");
    EXPECT_EQ(other.Error(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(PortMidiFixture, RegistrationRefusesATakenNameAndMoreThanTheDevicesSubdevices)
{
    EXPECT_EQ(Register(L"Midi1-1"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(Register(L"MIDI1-1"), STATUS_OBJECT_NAME_COLLISION); // names ignore case
    // AddDevice allowed nine.
    for (int i = 2; i <= 9; ++i) {
        std::u16string name16 = u"Other";
        name16.push_back(char16_t(u'0' + i));
        EXPECT_EQ(Register(reinterpret_cast<const wchar_t*>(name16.c_str())), STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(Register(L"OneTooMany"), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(PortMidiFixture, UnderLowResourcesEachPortClassObjectIsRefusedCleanlyAndHadAgainAfter)
{
    using Platform::AllocationKind;
    Client(); // of the first filter
    // The port, the registration and a device interface of it: refused, nothing of the name is
    // left; the name registers once resources are back.
    size_t registered = 1;
    const std::pair<AllocationKind, const wchar_t*> registrations[] = {
        {AllocationKind::Port, L"Second"},
        {AllocationKind::Subdevice, L"Third"},
        {AllocationKind::DeviceInterface, L"Fourth"},
    };
    for (const auto& [kind, name] : registrations) {
        SCOPED_TRACE(Platform::AllocationKindName(kind));
        Platform::AllocationFailNext(kind, 1);
        EXPECT_EQ(Register(name), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_CAPTURE).size(), registered);
        EXPECT_EQ(Register(name), STATUS_SUCCESS);
        EXPECT_EQ(Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_CAPTURE).size(), ++registered);
    }
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(1);
    Platform::AllocationFailNext(AllocationKind::ServiceGroup, 1);
    EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(group, nullptr);
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    group->Release();

    // The stream object of a pin create, counted against the line that registered the filter;
    // the miniport never hears of the refused create.
    TakeMidiCalls();
    Platform::AllocationSweepStart("PortClsMidiTests.cpp", 1);
    HANDLE pin = nullptr;
    EXPECT_NE(Client().OpenPin(kDoubleRenderPin, &pin), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(pin, nullptr);
    auto failed = Platform::AllocationSweepFailed();
    Platform::AllocationSweepStop();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, AllocationKind::Stream);
    EXPECT_NE(failed->file.find("PortClsMidiTests.cpp"), std::string::npos);
    EXPECT_EQ(TakeMidiCalls(), Calls{});
    Client().ClosePin(Pin(kDoubleRenderPin));
}

TEST_F(PortMidiFixture, PinCreatesAreCheckedBeforeTheMiniportSeesThem)
{
    KSDATAFORMAT bus = Sim::MidiStreamFormat();
    bus.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI_BUS;
    KSDATAFORMAT shortFormat = Sim::MidiStreamFormat();
    shortFormat.FormatSize = 32;
    struct Case
    {
        const char* what;
        ULONG pin;
        const KSDATAFORMAT* format;
        DWORD error;
        Calls calls;
    };
    const Case cases[] = {
        {"render pin", kDoubleRenderPin, nullptr, ERROR_SUCCESS, {"render:new(0)"}},
        {"capture pin", kDoubleCapturePin, nullptr, ERROR_SUCCESS, {"capture:new(2)"}},
        {"bridge pin", kDoubleBridgePin, nullptr, ERROR_INVALID_FUNCTION, {}},
        {"no such pin", 3, nullptr, ERROR_INVALID_PARAMETER, {}},
        {"format of no range", kDoubleRenderPin, &bus, ERROR_NO_MATCH, {}},
        {"format shorter than its header", kDoubleRenderPin, &shortFormat, ERROR_INVALID_PARAMETER, {}},
    };
    for (const Case& c : cases) {
        HANDLE pin = nullptr;
        EXPECT_EQ(Client().OpenPin(c.pin, &pin, c.format), c.error) << c.what;
        if (pin != nullptr) {
            Client().ClosePin(pin);
        }
        Calls calls = TakeMidiCalls();
        if (!calls.empty()) {
            calls.resize(1);
        }
        EXPECT_EQ(calls, c.calls) << c.what;
    }
    // The miniport's refusal is the create's answer.
    MidiRecord().newStreamStatus = STATUS_UNSUCCESSFUL;
    HANDLE pin = nullptr;
    EXPECT_EQ(Client().OpenPin(kDoubleCapturePin, &pin), DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(pin, nullptr);
}

TEST_F(PortMidiFixture, StatesAreWalkedOneStepAtATimeInBothDirections)
{
    HANDLE pin = Pin(kDoubleRenderPin);
    TakeMidiCalls();
    EXPECT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(TakeMidiCalls(), (Calls{"render:state(1)", "render:state(2)", "render:state(3)"}));
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(Client().GetState(pin, &state), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(state, KSSTATE_RUN);
    EXPECT_EQ(Client().SetState(pin, KSSTATE_ACQUIRE), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(TakeMidiCalls(), (Calls{"render:state(2)", "render:state(1)"}));
    EXPECT_EQ(Client().SetState(pin, 7), DWORD(ERROR_INVALID_PARAMETER));
    // A pin closed without a stop goes down in order before its stream is released.
    EXPECT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    TakeMidiCalls();
    Client().ClosePin(pin, false);
    EXPECT_EQ(TakeMidiCalls(),
              (Calls{"render:state(2)", "render:state(1)", "render:state(0)", "render:release"}));
}

TEST_F(PortMidiFixture, RenderEventsAreWrittenAtTheirDueTimesAndAFullOutputIsTriedAgain)
{
    HANDLE pin = Pin(kDoubleRenderPin);
    ASSERT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    // Writes while stopped are refused.
    HANDLE stopped = Pin(kDoubleRenderPin);
    EXPECT_EQ(Client().Play(stopped, {{0, {0x90, 0x40, 0x7F}}}), DWORD(ERROR_BAD_COMMAND));
    Client().ClosePin(stopped);

    MidiRecord().refuseWrites = 1;
    uint64_t start = Now();
    std::vector<Sim::MidiEvent> events = {
        {0, {0x90, 0x40, 0x7F}}, {20, {0x80, 0x40, 0x00}}, {0, {0xF8}}, {50, {0xF0, 1, 2, 3, 4, 5, 0xF7}}};
    EXPECT_EQ(Client().Play(pin, events), DWORD(ERROR_SUCCESS));
    // Each event is due its delta after the previous one was due: a late write (the refused
    // first one, tried again a millisecond later) does not shift the events after it.
    auto& writes = MidiRecord().writes;
    ASSERT_EQ(writes.size(), 4u);
    const uint64_t due[] = {10000, 200000, 200000, 700000};
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_GE(writes[i].first - start, due[i]) << i;
        EXPECT_LE(writes[i].first - start, due[i] + 10000) << i;
        EXPECT_EQ(writes[i].second, events[i].bytes) << i;
    }
    Client().ClosePin(pin);
}

TEST_F(PortMidiFixture, CaptureIsReadLaterThanNotifyWithTimeStampsFromRun)
{
    HANDLE pin = Pin(kDoubleCapturePin);
    ASSERT_EQ(Client().StartRecording(pin), DWORD(ERROR_SUCCESS));
    Sleep(5);
    Arrive({0x90, 0x3C, 0x64});
    Sleep(20);
    Arrive({0xF8});
    Arrive({0x80, 0x3C, 0x00});
    ASSERT_TRUE(Client().WaitForBytes(7, 100));
    Client().StopRecording();
    EXPECT_FALSE(MidiRecord().readWhileNotifying);
    std::vector<Sim::MidiEvent> events = Client().Recorded();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
    EXPECT_NEAR(double(events[0].time), 50000.0, 20000.0);
    EXPECT_EQ(Client().RecordedBytes(), (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0xF8, 0x80, 0x3C, 0x00}));
    EXPECT_NEAR(double(events.back().time - events[0].time), 200000.0, 20000.0);
    Client().ClosePin(pin);
}

TEST_F(PortMidiFixture, CaptureDataWaitsInTheMiniportUntilTheClientRunsAndReads)
{
    HANDLE pin = Pin(kDoubleCapturePin);
    ASSERT_EQ(Client().SetState(pin, KSSTATE_PAUSE), DWORD(ERROR_SUCCESS));
    Arrive({0xC0, 0x05});
    Sleep(5);
    EXPECT_EQ(MidiRecord().reads, 0);
    ASSERT_EQ(Client().StartRecording(pin), DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(Client().WaitForBytes(2, 100));
    Client().StopRecording();
    EXPECT_EQ(Client().RecordedBytes(), (std::vector<uint8_t>{0xC0, 0x05}));
    Client().ClosePin(pin);
}

TEST_F(PortMidiFixture, AStreamClosedWhileItsServiceIsPendingIsNeverReadAgain)
{
    HANDLE pin = Pin(kDoubleCapturePin);
    ASSERT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    // The group's service is due later; the pin goes before it.
    MidiRecord().group->RequestDelayedService(50000);
    Client().ClosePin(pin);
    int reads = MidiRecord().reads;
    EXPECT_EQ(MidiRecord().liveStreams, 0);
    Sleep(10);
    EXPECT_EQ(MidiRecord().reads, reads);
}

// A read waiting on a running pin whose caller gives up on it (as a client's end cancels its
// requests) completes cancelled at once; the pin reads on afterwards and closes clean.
TEST_F(PortMidiFixture, AWaitingReadGivenUpByItsCallerCompletesCancelled)
{
    HANDLE pin = Pin(kDoubleCapturePin);
    ASSERT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    {
        TestSupport::GivenUpKsRead read;
        ASSERT_EQ(read.Send(process, pin), STATUS_PENDING);
        Sleep(5);
        EXPECT_TRUE(read.Cancel());
        NTSTATUS waited = read.Wait(100000);
        EXPECT_EQ(waited, STATUS_SUCCESS) << "the read still waits";
        if (waited != STATUS_SUCCESS) {
            // Stopping the pin gives it back.
            ASSERT_EQ(Client().SetState(pin, KSSTATE_STOP), DWORD(ERROR_SUCCESS));
            read.Wait(0);
            ASSERT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
        }
        EXPECT_EQ(read.Status(), STATUS_CANCELLED);
    }
    Arrive({0x90, 0x3C, 0x64});
    ASSERT_EQ(Client().StartRecording(pin), DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(Client().WaitForBytes(3, 100));
    Client().StopRecording();
    EXPECT_EQ(Client().RecordedBytes(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
    Client().ClosePin(pin);
}

TEST_F(PortMidiFixture, UnregisteringLeavesOpenPinsWorkingAndTheLastCloseReleasesTheMiniport)
{
    HANDLE pin = Pin(kDoubleRenderPin);
    ASSERT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    PVOID queried = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, &queried), STATUS_SUCCESS);
    auto unregister = static_cast<PUNREGISTERSUBDEVICE>(queried);
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo, port), STATUS_SUCCESS);
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo, port), STATUS_NOT_FOUND);
    unregister->Release();
    EXPECT_TRUE(Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO).empty());
    // The port let its miniport go; the open stream keeps working until it closes.
    EXPECT_EQ(Client().Play(pin, {{0, {0xB0, 0x07, 0x64}}}), DWORD(ERROR_SUCCESS));
    HANDLE refused = nullptr;
    EXPECT_EQ(Client().OpenPin(kDoubleRenderPin, &refused), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    Client().ClosePin(pin);
    EXPECT_EQ(MidiRecord().liveMiniports, 0);
    EXPECT_EQ(MidiRecord().liveStreams, 0);
}

TEST_F(PortMidiFixture, RemovalReleasesTheSubdevicesAndLeavesNoPool)
{
    HANDLE pin = Pin(kDoubleCapturePin);
    Client().ClosePin(pin);
    client.reset();
    port->Release();
    port = nullptr;
    EXPECT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(MidiRecord().liveMiniports, 0);
    for (ULONG tag : {0x74506350u, 0x6e506350u, 0x6c466350u, 0x62546350u, 0x67536350u}) {
        EXPECT_EQ(Platform::PoolOutstandingForTag(tag).allocations, 0u) << Platform::PoolTagName(tag);
    }
}

} // namespace
} // namespace PortClsTest
