// A resource rebalance (query-stop, stop, start again) of a unit with handles open, as Plug and
// Play sends it. A stream in use refuses it, as it refuses a removal. Any other handle keeps the
// object it opened, whose unit let its device go at the stop, while the new start serves new
// opens; each close releases the object its own open referenced, and nothing is left at the end.
// A restart that fails surprise-removes the unit: its handles are refused, and the last close of
// a file on its stack removes it. While every unit number is taken, a handle that would keep the
// unit's number past the stop refuses the stop, so that the new start never finds none.
#include "Shared/ControlCodes.h"
#include "Sim/Clients/AudioEngineClient.h"
#include "Sim/Clients/MidiClient.h"
#include "Sim/Pnp/PnpManager.h"
#include "Sys/sysw10/PoolTags.h"
#include "Tests/Support/UserBuffer.h"
#include "Tests/Sys/WaveTestSupport.h"

#include <cstring>
#include <memory>
#include <vector>

namespace SysTest {
namespace {

using Sim::Pnp::PnpManager;
using Sim::Pnp::UnitState;

constexpr uint64_t kMs = 10000;
constexpr ULONG kMidiRenderPin = 0;
constexpr ULONG kMidiCapturePin = 2;
constexpr ULONG kWaveRenderPin = 1;
constexpr ULONG kRate = 44100;

// What a case holds open across the rebalance.
enum class Held
{
    MidiRenderPin,
    MidiCapturePin,
    RunningWavePin,
    StoppedWavePin,
    MidiFilter,
    WaveFilter,
    ControlDevice,
};

const char* NameOf(Held held)
{
    switch (held) {
    case Held::MidiRenderPin:
        return "a MIDI render pin";
    case Held::MidiCapturePin:
        return "a MIDI capture pin";
    case Held::RunningWavePin:
        return "a running wave pin";
    case Held::StoppedWavePin:
        return "a wave pin in the stop state";
    case Held::MidiFilter:
        return "the MIDI filter";
    case Held::WaveFilter:
        return "a wave filter";
    case Held::ControlDevice:
        return "the control device";
    }
    return "?";
}

class PnpRebalanceTest : public PnpDriverFixture
{
protected:
    void TearDown() override
    {
        midi_.reset();
        wave_.reset();
        PnpDriverFixture::TearDown();
    }

    Sim::PnpDriverUnit& StartOne()
    {
        Sim::PnpDriverUnit& unit = StartUnit();
        EXPECT_NE(Adapter(unit), nullptr);
        Machine().RunFor(20 * kMs);
        return unit;
    }

    void Open(Sim::PnpDriverUnit& unit, Held held)
    {
        switch (held) {
        case Held::MidiRenderPin:
        case Held::MidiCapturePin:
        case Held::MidiFilter:
            midi_ = std::make_unique<Sim::MidiClient>(Process64(), MidiFilterPath(unit));
            ASSERT_EQ(midi_->Error(), DWORD(ERROR_SUCCESS));
            if (held != Held::MidiFilter) {
                ULONG id = held == Held::MidiRenderPin ? kMidiRenderPin : kMidiCapturePin;
                ASSERT_EQ(midi_->OpenPin(id, &pin_), DWORD(ERROR_SUCCESS));
            }
            return;
        case Held::RunningWavePin:
        case Held::StoppedWavePin:
        case Held::WaveFilter: {
            auto paths = Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(unit), KSCATEGORY_AUDIO);
            std::u16string name = u"Wave1-1-" + std::u16string(1, char16_t(u'0' + WaveRateNumber(kRate)));
            wave_ = std::make_unique<Sim::AudioEngineClient>(Process64(),
                                                             Sim::AudioEngineClient::FindFilter(paths, name));
            ASSERT_EQ(wave_->Error(), DWORD(ERROR_SUCCESS));
            if (held == Held::WaveFilter) {
                return;
            }
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = WaveFormat(2, 32, 24, kRate);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&format);
            ASSERT_EQ(wave_->OpenPin(kWaveRenderPin,
                                     std::vector<uint8_t>(bytes, bytes + format.DataFormat.FormatSize),
                                     &pin_),
                      DWORD(ERROR_SUCCESS));
            if (held == Held::RunningWavePin) {
                ASSERT_EQ(
                    wave_->StartRender(pin_, [](uint8_t* data, size_t size) { std::memset(data, 0, size); }),
                    DWORD(ERROR_SUCCESS));
                Machine().RunFor(50 * kMs);
            }
            return;
        }
        case Held::ControlDevice:
            control_ = OpenUnit(Process64(), Adapter(unit)->unitIndex + 1);
            ASSERT_NE(control_, INVALID_HANDLE_VALUE);
            return;
        }
    }

    void Close(Held held)
    {
        switch (held) {
        case Held::MidiRenderPin:
        case Held::MidiCapturePin:
            midi_->ClosePin(pin_);
            midi_.reset();
            return;
        case Held::MidiFilter:
            midi_.reset();
            return;
        case Held::WaveFilter:
            wave_.reset();
            return;
        case Held::RunningWavePin:
        case Held::StoppedWavePin:
            wave_->StopStreaming();
            wave_->ClosePin(pin_);
            wave_.reset();
            return;
        case Held::ControlDevice:
            CloseUnit(Process64(), control_);
            control_ = INVALID_HANDLE_VALUE;
            return;
        }
    }

    static ULONG Adapters() { return Platform::PoolOutstandingForTag(kTagAdapter).allocations; }

    // The unit's current object is started, ticks, has its MIDI filter and answers through its
    // control device.
    void ExpectServes(Sim::PnpDriverUnit& unit)
    {
        EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::Started);
        AdapterObject* adapter = Adapter(unit);
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(ReadUnitState(&adapter->usbDevice), UnitStarted);
        EXPECT_FALSE(MidiFilterPath(unit).empty());
        ULONGLONG tick = __atomic_load_n(&adapter->lastTickTime, __ATOMIC_ACQUIRE);
        Machine().RunFor(50 * kMs);
        EXPECT_GT(__atomic_load_n(&adapter->lastTickTime, __ATOMIC_ACQUIRE), tick);
        ULONG value = 0;
        UserResult result =
            ReadValue(Process64(), adapter->unitIndex + 1, IOCTL_DEVICE_GET_HIGH_SPEED, &value);
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(value, 1u);
    }

    void RemoveAndExpectNothingLeft(Sim::PnpDriverUnit& unit)
    {
        RemoveAndExpectNothingLeft(std::vector<Sim::PnpDriverUnit*>{&unit});
    }
    void RemoveAndExpectNothingLeft(const std::vector<Sim::PnpDriverUnit*>& units)
    {
        for (Sim::PnpDriverUnit* unit : units) {
            EXPECT_EQ(StopUnit(*unit), STATUS_SUCCESS);
        }
        EXPECT_FALSE(DriverLoaded());
        EXPECT_EQ(DriverPoolCounts(), (std::map<std::string, ULONG>{}));
        EXPECT_TRUE(LiveThreads().empty());
    }

    std::vector<Sim::PnpDriverUnit*> StartUnits(int count)
    {
        std::vector<Sim::PnpDriverUnit*> units;
        for (int i = 0; i < count; ++i) {
            units.push_back(&StartOne());
            EXPECT_EQ(Adapter(*units.back())->unitIndex, ULONG(i));
        }
        return units;
    }

    std::unique_ptr<Sim::MidiClient> midi_;
    std::unique_ptr<Sim::AudioEngineClient> wave_;
    HANDLE pin_ = nullptr;
    HANDLE control_ = INVALID_HANDLE_VALUE;
};

TEST_F(PnpRebalanceTest, WithNothingOpenTheUnitStopsAndStartsAgain)
{
    Sim::PnpDriverUnit& unit = StartOne();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Manager().Rebalance(*unit.unit), STATUS_SUCCESS);
        EXPECT_EQ(Adapters(), 1u);
        EXPECT_EQ(Adapter(unit)->unitIndex, 0u);
        ExpectServes(unit);
    }
    RemoveAndExpectNothingLeft(unit);
}

TEST_F(PnpRebalanceTest, AStreamInUseRefusesTheStopUntilItCloses)
{
    // An open wave pin holds the engine's stream (and its rate) from its creation on.
    for (Held held :
         {Held::MidiRenderPin, Held::MidiCapturePin, Held::StoppedWavePin, Held::RunningWavePin}) {
        SCOPED_TRACE(NameOf(held));
        Sim::PnpDriverUnit& unit = StartOne();
        AdapterObject* adapter = Adapter(unit);
        Open(unit, held);
        EXPECT_EQ(Manager().Rebalance(*unit.unit), STATUS_DEVICE_BUSY);
        // The cancelled stop left the unit as it was.
        EXPECT_EQ(Adapter(unit), adapter);
        EXPECT_EQ(Adapters(), 1u);
        ExpectServes(unit);

        Close(held);
        EXPECT_EQ(Manager().Rebalance(*unit.unit), STATUS_SUCCESS);
        EXPECT_EQ(Adapters(), 1u);
        ExpectServes(unit);
        RemoveAndExpectNothingLeft(unit);
    }
}

TEST_F(PnpRebalanceTest, AnotherHandleKeepsTheObjectItOpenedAndItsCloseReleasesThatOne)
{
    for (Held held : {Held::MidiFilter, Held::WaveFilter, Held::ControlDevice}) {
        SCOPED_TRACE(NameOf(held));
        Sim::PnpDriverUnit& unit = StartOne();
        AdapterObject* before = Adapter(unit);
        Open(unit, held);
        EXPECT_EQ(Manager().Rebalance(*unit.unit), STATUS_SUCCESS);
        // The handle keeps the old object; its unit let the device go at the stop.
        EXPECT_EQ(Adapters(), 2u);
        EXPECT_NE(Adapter(unit), before);
        EXPECT_EQ(ReadUnitState(&before->usbDevice), UnitStopped);
        EXPECT_EQ(before->tickTimer.armed, 0u);
        EXPECT_FALSE(before->usbDevice.midiWorkerStarted);
        ExpectServes(unit);

        Close(held);
        EXPECT_EQ(Adapters(), 1u);
        ExpectServes(unit);
        RemoveAndExpectNothingLeft(unit);
    }
}

// Four units take every number. A handle on the first keeps its object, and so its control
// device and number, past a stop: the new start would find no number and stay inert, and the
// number would come free with the close with nobody to take it. The stop is refused instead,
// as for a stream in use, and goes once the handle closed: the unit keeps its number.
TEST_F(PnpRebalanceTest, WithEveryNumberTakenAHandleRefusesTheStopUntilItCloses)
{
    for (Held held : {Held::ControlDevice, Held::MidiFilter, Held::WaveFilter}) {
        SCOPED_TRACE(NameOf(held));
        std::vector<Sim::PnpDriverUnit*> units = StartUnits(4);
        Sim::PnpDriverUnit& first = *units[0];
        AdapterObject* adapter = Adapter(first);
        Open(first, held);
        EXPECT_EQ(Manager().Rebalance(*first.unit), STATUS_DEVICE_BUSY);
        EXPECT_EQ(Adapter(first), adapter);
        EXPECT_EQ(Adapters(), 4u);
        for (Sim::PnpDriverUnit* unit : units) {
            ExpectServes(*unit);
        }

        Close(held);
        EXPECT_EQ(Manager().Rebalance(*first.unit), STATUS_SUCCESS);
        EXPECT_EQ(Adapters(), 4u);
        ASSERT_NE(Adapter(first), nullptr);
        EXPECT_EQ(Adapter(first)->unitIndex, 0u);
        for (Sim::PnpDriverUnit* unit : units) {
            ExpectServes(*unit);
        }
        RemoveAndExpectNothingLeft(units);
    }
}

// A number an old object keeps (a handle held across its own unit's rebalance) is taken as
// well: with three units the first comes back as number 4 and the second's stop is refused
// while its handle is open, until the old object's last close frees number 1 for it.
TEST_F(PnpRebalanceTest, ANumberThatAnOldObjectKeepsIsTaken)
{
    std::vector<Sim::PnpDriverUnit*> units = StartUnits(3);
    HANDLE old = OpenUnit(Process64(), 1);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Manager().Rebalance(*units[0]->unit), STATUS_SUCCESS);
    ASSERT_NE(Adapter(*units[0]), nullptr);
    EXPECT_EQ(Adapter(*units[0])->unitIndex, 3u);

    Sim::PnpDriverUnit& second = *units[1];
    AdapterObject* adapter = Adapter(second);
    Open(second, Held::ControlDevice);
    EXPECT_EQ(Manager().Rebalance(*second.unit), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Adapter(second), adapter);
    ExpectServes(second);

    CloseUnit(Process64(), old);
    EXPECT_EQ(Manager().Rebalance(*second.unit), STATUS_SUCCESS);
    ASSERT_NE(Adapter(second), nullptr);
    EXPECT_EQ(Adapter(second)->unitIndex, 0u);
    for (Sim::PnpDriverUnit* unit : units) {
        ExpectServes(*unit);
    }
    Close(Held::ControlDevice);
    EXPECT_EQ(Adapters(), 3u);
    RemoveAndExpectNothingLeft(units);
}

// The restart fails, in the driver's start or below it in port class: Plug and Play
// surprise-removes the unit, whose filter handles hold its stack until they close. Every
// handle's requests are refused meanwhile; once the last closes the stack is removed and nothing
// of the driver is left.
TEST_F(PnpRebalanceTest, ARestartThatFailsEndsTheUnitOnceItsHandlesClose)
{
    struct Case
    {
        const char* name;
        ULONG tag; // the allocation that fails at the restart
        NTSTATUS status;
    };
    const Case cases[] = {
        {"the driver's start (the MIDI OUT transfer's buffer)", kTagTransfer, STATUS_UNSUCCESSFUL},
        {"port class's resource list", MakePoolTag('P', 'c', 'R', 'l'), STATUS_INSUFFICIENT_RESOURCES},
    };
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = WaveFormat(2, 32, 24, kRate);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&format);
    const std::vector<uint8_t> waveFormat(bytes, bytes + format.DataFormat.FormatSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::PnpDriverUnit& unit = StartOne();
        const ULONG number = Adapter(unit)->unitIndex + 1;
        for (Held held : {Held::ControlDevice, Held::MidiFilter, Held::WaveFilter}) {
            Open(unit, held);
        }
        Platform::PoolFailNextAllocationsWithTag(c.tag, 1);
        EXPECT_EQ(Manager().Rebalance(*unit.unit), c.status);
        Platform::PoolFailNextAllocationsWithTag(c.tag, 0);
        EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::SurpriseRemoved);

        HANDLE pin = nullptr;
        EXPECT_EQ(midi_->OpenPin(kMidiRenderPin, &pin), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_EQ(wave_->OpenPin(kWaveRenderPin, waveFormat, &pin), DWORD(ERROR_ACCESS_DENIED));
        {
            Sim::ProcessScope scope(Process64());
            TestSupport::UserBuffer<ULONG> value(Process64());
            DWORD returned = 0;
            EXPECT_FALSE(DeviceIoControl(control_, IOCTL_DEVICE_GET_BCD, value.get(), 4, value.get(), 4,
                                         &returned, nullptr));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        }
        ULONG value = 0;
        EXPECT_FALSE(ReadValue(Process64(), number, IOCTL_DEVICE_GET_BCD, &value).ok);

        // The control device is not on the stack; the filters' files are.
        for (Held held : {Held::ControlDevice, Held::MidiFilter}) {
            Close(held);
            EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::SurpriseRemoved) << NameOf(held);
        }
        Close(Held::WaveFilter);
        EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::Failed);
        EXPECT_FALSE(DriverLoaded());
        EXPECT_EQ(DriverPoolCounts(), (std::map<std::string, ULONG>{}));
        EXPECT_TRUE(LiveThreads().empty());
        UnplugUnit(unit);
    }
}

} // namespace
} // namespace SysTest
