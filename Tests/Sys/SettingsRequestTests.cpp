// The settings requests as the panel and the ASIO driver send them: read, write with its
// pending state, and the registry values across a reboot of the machine.
#include "DriverFixture.h"

#include "Platform/Nt/RegistryHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/SettingsService.h"

#include <cstring>
#include <optional>

namespace SysTest {
namespace {

// Each test starts one unit, then reaches the driver by two routes: the ioctl path a user process
// uses, and direct calls into the settings service on the driver's global settings.
class SettingsRequestTest : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        unit_ = StartUnit();
    }

    // The request is filled with 0xC9 bytes first, so any field the driver leaves unwritten shows
    // up in the comparison. It goes out from a 64-bit process with 344 bytes each way, and the
    // call must return all 344 bytes with result 1.
    SettingsRequest Get(ULONG unitNumber = 1)
    {
        SettingsRequest request;
        std::memset(&request, 0xC9, sizeof(request));
        UserResult result = UserIoctl(Process64(), unitNumber, IOCTL_SETTINGS_GET, &request, 344, 344);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(344u, result.bytes);
        EXPECT_EQ(1u, request.result);
        return request;
    }
    // Result is seeded with 0xDEAD, so the returned value proves the driver wrote it. The return
    // is the pending bits, where 0 means the block became active at once.
    ULONG Set(const UnitSettingsBlock& block, ULONG unitNumber = 1)
    {
        SettingsRequest request = {};
        request.settings = block;
        request.result = 0xDEAD;
        UserResult result = UserIoctl(Process64(), unitNumber, IOCTL_SETTINGS_SET, &request, 344, 344);
        EXPECT_TRUE(result.ok);
        return request.result;
    }
    // Pending is read through a 32-bit process with a 4-byte buffer. The 0xDEAD seed only survives
    // if the driver writes nothing back.
    ULONG Pending()
    {
        ULONG value = 0xDEAD;
        EXPECT_TRUE(UserIoctl(Process32(), 1, IOCTL_SETTINGS_GET_PENDING, &value, 4, 4).ok);
        return value;
    }
    // Attach and Detach add and remove a client that holds the settings, as a running stream does.
    // They call the service directly rather than going through an ioctl.
    void Attach() { SettingsService(g_Driver.settings, SETTINGS_ATTACH_CLIENT, 0, 0, nullptr, nullptr); }
    void Detach() { SettingsService(g_Driver.settings, SETTINGS_DETACH_CLIENT, 0, 0, nullptr, nullptr); }
    // Active reads the driver's active block, while Get answers with the requested block; the two
    // differ whenever a change is pending.
    const UnitSettingsBlock& Active() { return g_Driver.settings->active; }

    TestUnit* unit_ = nullptr;
};

TEST_F(SettingsRequestTest, GetAnswersTheRequestedBlockWithItsRows)
{
    SettingsRequest request = Get();
    UnitSettingsBlock defaults = DefaultUnitSettings();
    // Only the bytes from asioMonitor to the end of the block are compared with the defaults. Row
    // 1 is the 44100 row, with 94 extra samples.
    EXPECT_EQ(0, std::memcmp(&defaults.asioMonitor, &request.settings.asioMonitor,
                             sizeof(UnitSettingsBlock) - offsetof(UnitSettingsBlock, asioMonitor)));
    EXPECT_EQ(44100, request.settings.rateRows[1].sampleRate);
    EXPECT_EQ(94, request.settings.rateRows[1].extraSamples);
}

TEST_F(SettingsRequestTest, WriteWithoutStreamsIsActiveAtOnceAndSaved)
{
    UnitSettingsBlock block = Get().settings;
    // An index of 12 is above the range and is clamped to 9. The clamped value is what Get, the
    // active block and the registry all hold.
    block.bufSize2 = 12;
    block.fsSyncOff = 1;
    block.asioSmaller = 3;
    EXPECT_EQ(0u, Set(block));
    EXPECT_EQ(9u, Get().settings.bufSize2);
    EXPECT_EQ(9u, Active().bufSize2);
    EXPECT_EQ(1u, Active().fsSyncOff);
    EXPECT_EQ(0u, Pending());
    EXPECT_EQ(std::optional<ULONG>(9u), Platform::GetRegistryDword(CommonKeyPath(), "BufSize2"));
    EXPECT_EQ(std::optional<ULONG>(1u), Platform::GetRegistryDword(CommonKeyPath(), "AsioSmaller"));
}

TEST_F(SettingsRequestTest, WriteWhileAStreamHoldsTheSettingsWaitsForTheLastLeaver)
{
    Attach();
    UnitSettingsBlock block = Get().settings;
    block.bufSize2 = 2;
    // With a client attached, the write waits: the active block keeps the default of 5, while Get
    // already answers with the requested 2.
    EXPECT_EQ(kSettingsPendingStream, Set(block));
    EXPECT_EQ(5u, Active().bufSize2);
    EXPECT_EQ(2u, Get().settings.bufSize2);
    EXPECT_EQ(kSettingsPendingStream, Pending());
    Detach();
    EXPECT_EQ(0u, Pending());
    EXPECT_EQ(2u, Active().bufSize2);
}

TEST_F(SettingsRequestTest, RestartFieldsAnswerBitOneAndStayInactive)
{
    UnitSettingsBlock block = Get().settings;
    // A use2ch change alone raises only the restart bit. In the second write, asioLL2 adds the
    // stream bit; detaching applies asioLL2, while use2ch and restartValue stay inactive and the
    // restart bit remains.
    block.use2ch = 0;
    EXPECT_EQ(kSettingsPendingRestart, Set(block));
    block.restartValue = 1;
    block.asioLL2 = 0;
    Attach();
    EXPECT_EQ(kSettingsPendingRestart | kSettingsPendingStream, Set(block));
    Detach();
    EXPECT_EQ(1u, Active().use2ch);
    EXPECT_EQ(0u, Active().restartValue);
    EXPECT_EQ(0u, Active().asioLL2);
    EXPECT_EQ(kSettingsPendingRestart, Pending());
}

TEST_F(SettingsRequestTest, MidiAlternateIsReselectedWhenNothingIsPending)
{
    UnitSettingsBlock block = Get().settings;
    // midiInLite and asio32BitSamples raise no pending bit, so the write answers 0 even while a
    // client is attached.
    block.midiInLite = 1;
    block.asio32BitSamples = 0;
    Attach();
    EXPECT_EQ(0u, Set(block));
    // Held by a stream: the active block keeps alternate 0.
    EXPECT_EQ(0u, unit_->adapter->usbDevice.midiAlternate);
    Detach();
    EXPECT_EQ(0u, Set(block));
    EXPECT_EQ(1u, Active().midiInLite);
    EXPECT_EQ(1u, unit_->adapter->usbDevice.midiAlternate);
    block.midiInLite = 0;
    block.use2ch = 0;
    // A write that leaves the restart bit pending does not reselect the MIDI alternate, so it
    // stays at 1.
    EXPECT_EQ(kSettingsPendingRestart, Set(block));
    EXPECT_EQ(1u, unit_->adapter->usbDevice.midiAlternate);
}

TEST_F(SettingsRequestTest, ValuesSurviveARebootAndLoadOnlyWhileNoStreamHoldsTheSettings)
{
    UnitSettingsBlock block = Get().settings;
    block.bufSize2 = 3;
    block.asioMonitor = 4;
    block.asioLL2 = 0;
    block.midiInLite = 1;
    block.use2ch = 0;
    block.restartValue = 1;
    Set(block);
    // After the reboot, asioMonitor 4 loads as 1 and restartValue loads as 0. use2ch 0 is loaded
    // and is active, because the unit start applies it.
    Reboot();
    StartUnit();
    SettingsRequest loaded = Get();
    EXPECT_EQ(3u, loaded.settings.bufSize2);
    EXPECT_EQ(1u, loaded.settings.asioMonitor);
    EXPECT_EQ(0u, loaded.settings.asioLL2);
    EXPECT_EQ(1u, loaded.settings.midiInLite);
    EXPECT_EQ(0u, loaded.settings.use2ch);
    EXPECT_EQ(0u, loaded.settings.restartValue);
    EXPECT_EQ(0u, Active().use2ch);

    // A second unit starts while a stream holds the settings: the stored values are not applied.
    Attach();
    // The registry is edited behind the driver while a client is attached. The second unit still
    // reports BufSize2 as 3, yet its 44100 row takes the stored 130.
    ASSERT_TRUE(Platform::SetRegistryDword(CommonKeyPath(), "BufSize2", 7));
    ASSERT_TRUE(Platform::SetRegistryDword(CommonKeyPath(), "As44", 130));
    StartUnit();
    EXPECT_EQ(3u, Get(2).settings.bufSize2);
    EXPECT_EQ(130, Get(2).settings.rateRows[1].extraSamples);
    Detach();
}

} // namespace
} // namespace SysTest
