// The unit's USB configuration against a settings re-apply: a client flips the MIDI interface's
// alternate setting through its settings requests (each re-selects the interface) while Plug and
// Play removes the unit, whose release deconfigures the device and frees the configuration
// descriptor that a selection parses. Selections take their time on the bus, as on real
// hardware. Over seeds of the deterministic schedule and, in the concurrency suite, in the
// parallel schedule and under ThreadSanitizer.
#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Tests/Support/UserBuffer.h"
#include "Tests/Sys/RaceFixture.h"

#include <map>

namespace SysTest {

namespace {

class SettingsStopRace : public RaceFixture
{
protected:
    struct Client
    {
        SettingsStopRace* test = nullptr;
        int yields = 0;
    };

    // Flips midiInLite through a handle of its own kept open (as the ASIO driver keeps one).
    static DWORD WINAPI Flipper(LPVOID context)
    {
        auto* client = static_cast<Client*>(context);
        Yield(client->yields);
        HANDLE handle = DriverBench::OpenUnit(1);
        if (handle == INVALID_HANDLE_VALUE) {
            return 0; // the unit stopped first
        }
        TestSupport::UserBuffer<SettingsRequest> request(client->test->Process64());
        DWORD bytes = 0;
        if (DeviceIoControl(handle, IOCTL_SETTINGS_GET, request.get(), sizeof(SettingsRequest), request.get(),
                            sizeof(SettingsRequest), &bytes, nullptr)) {
            for (int i = 0; i < 8; ++i) {
                request->settings.midiInLite = request->settings.midiInLite != 0 ? 0 : 1;
                DeviceIoControl(handle, IOCTL_SETTINGS_SET, request.get(), sizeof(SettingsRequest),
                                request.get(), sizeof(SettingsRequest), &bytes, nullptr);
            }
        }
        CloseHandle(handle);
        return 0;
    }

    // Two clients flip while the unit is removed; once their handles are closed nothing of the
    // unit is left (its interface copies included).
    void RemoveWhileFlipping(int yields)
    {
        Client client;
        client.test = this;
        client.yields = yields;
        // Each selection completes half a millisecond after the device took it.
        Controller().InjectFault(Sim::Pnp::PnpManager::UsbPort(*unit_->unit), 0x00,
                                 {Sim::Usb::FaultKind::LateCompletion, 1000, 500});
        OnThreads(Flipper, &client, 2, [&] { EXPECT_EQ(StopUnit(*unit_), STATUS_SUCCESS); });
        Machine().RunFor(20 * kMs);
        EXPECT_EQ(Adapter(*unit_), nullptr);
        EXPECT_EQ(DriverPoolCounts(), (std::map<std::string, ULONG>{}));
    }
};

// The clients start a little later in each round, so that the rounds sweep a flip's selection
// across the removal's deconfiguration.
TEST_F(SettingsStopRace, AReapplyRacingTheRemovalNeverReadsAFreedConfiguration)
{
    Sweep(4, 26, 36, [this](int yields) { RemoveWhileFlipping(yields); });
}

using SettingsStopConcurrency = SettingsStopRace;

TEST_F(SettingsStopConcurrency, AReapplyRacingTheRemovalNeverReadsAFreedConfiguration)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    for (int yields : {0, 30}) {
        SCOPED_TRACE(testing::Message() << "yields " << yields);
        Plug();
        RemoveWhileFlipping(yields);
    }
}

} // namespace
} // namespace SysTest
