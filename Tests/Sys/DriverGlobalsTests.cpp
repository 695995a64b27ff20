// The driver-wide objects: building them at the driver entry, releasing whatever was built when
// that fails, and a unit that has to do without the settings.
#include "DriverFixture.h"

#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Sim/Core/Machine.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/PoolTags.h"
#include "Sys/sysw10/SettingsRegistry.h"
#include "Sys/sysw10/SettingsService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace SysTest {
namespace {

class DriverGlobalsTest : public ::testing::Test
{
protected:
    void SetUp() override { RtlInitUnicodeString(&path_, L"\\Registry\\Machine\\System\\Vxwm4420"); }
    void TearDown() override
    {
        Platform::PoolFailNextAllocations(0);
        DriverGlobalsRelease();
    }

    static void ExpectNothingBuilt()
    {
        EXPECT_EQ(nullptr, g_Driver.settings);
        EXPECT_TRUE(g_Driver.registryPath.Buffer == nullptr);
        EXPECT_EQ(0u, g_Driver.registryPath.Length);
        EXPECT_EQ(0u, Platform::PoolOutstandingForTag(kTagSettings).allocations);
        EXPECT_EQ(0u, Platform::PoolOutstandingForTag(kTagRegistry).allocations);
    }

    Sim::Machine machine_;
    UNICODE_STRING path_;
};

TEST_F(DriverGlobalsTest, BuildsTheSettingsAndATerminatedCopyOfThePath)
{
    ASSERT_EQ(STATUS_SUCCESS, DriverGlobalsInitialize(&path_));
    ASSERT_NE(nullptr, g_Driver.settings);
    EXPECT_EQ(0,
              std::memcmp(&kDefaultRateTimingTables, &g_Driver.settings->timing, sizeof(RateTimingTables)));
    ASSERT_TRUE(g_Driver.registryPath.Buffer != nullptr);
    EXPECT_TRUE(path_.Buffer != g_Driver.registryPath.Buffer);
    EXPECT_EQ(path_.Length, g_Driver.registryPath.Length);
    EXPECT_EQ(0, std::memcmp(path_.Buffer, g_Driver.registryPath.Buffer, path_.Length));
    EXPECT_EQ(0, static_cast<int>(g_Driver.registryPath.Buffer[path_.Length / sizeof(WCHAR)]));

    DriverGlobalsRelease();
    ExpectNothingBuilt();
}

TEST_F(DriverGlobalsTest, PathCopyWithoutPoolFailsAndLeavesNothing)
{
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, DriverGlobalsInitialize(&path_));
    ExpectNothingBuilt();
}

TEST_F(DriverGlobalsTest, SettingsWithoutPoolFailAndTheCopiedPathIsFreed)
{
    // The path is copied; only the settings cannot be built.
    ASSERT_EQ(STATUS_SUCCESS, DriverGlobalsInitialize(&path_));
    GlobalSettingsFree(g_Driver.settings);
    g_Driver.settings = nullptr;
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, DriverGlobalsInitialize(&path_));
    ExpectNothingBuilt();

    // Nothing stale is reused afterwards.
    ASSERT_EQ(STATUS_SUCCESS, DriverGlobalsInitialize(&path_));
    EXPECT_NE(nullptr, g_Driver.settings);
    EXPECT_TRUE(g_Driver.registryPath.Buffer != nullptr);
}

// A unit brought up while the driver has no settings.
class DriverWithoutSettingsTest : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        settings_ = g_Driver.settings;
        g_Driver.settings = nullptr;
    }
    void TearDown() override
    {
        g_Driver.settings = settings_;
        DriverFixture::TearDown();
    }

    GlobalSettings* settings_ = nullptr;
};

TEST_F(DriverWithoutSettingsTest, SettingsRequestsAreRefusedAndNothingIsLoadedOrSaved)
{
    ASSERT_TRUE(Platform::SetRegistryDword(CommonKeyPath(), "BufSize2", 2));
    TestUnit* unit = StartUnit();
    ASSERT_NE(nullptr, unit);
    UsbDevice& usbDevice = unit->adapter->usbDevice;
    EXPECT_EQ(nullptr, usbDevice.binding.settings);

    for (ULONG code : {IOCTL_SETTINGS_GET, IOCTL_SETTINGS_SET, IOCTL_SETTINGS_GET_PENDING}) {
        SettingsRequest request = {};
        request.settings = DefaultUnitSettings();
        UserResult result =
            UserIoctl(Process64(), unit->number, code, &request, sizeof(request), sizeof(request));
        EXPECT_FALSE(result.ok) << std::hex << code;
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_UNSUCCESSFUL), result.error) << std::hex << code;
    }
    // The unit's other requests still work.
    ULONG version = 0;
    EXPECT_TRUE(UserIoctl(Process64(), unit->number, IOCTL_DEVICE_GET_VERSION, &version, 4, 4).ok);
    EXPECT_EQ(105u, version);

    // The engine's service answers no command; nothing is re-applied, loaded or saved.
    const SettingsServicePair& service = usbDevice.binding.settingsService;
    EXPECT_EQ(-1, service.function(service.context, SETTINGS_ATTACH_CLIENT, 0, 0, nullptr, nullptr));
    EXPECT_EQ(-1, service.function(service.context, SETTINGS_PERIOD_MS, 0, 0, nullptr, nullptr));
    EXPECT_EQ(0u, usbDevice.ReapplySettings());
    StopUnit(unit);
    EXPECT_EQ(std::optional<ULONG>(2u), Platform::GetRegistryDword(CommonKeyPath(), "BufSize2"));
    EXPECT_EQ(std::nullopt, Platform::GetRegistryDword(CommonKeyPath(), "Use2ch"));
}

} // namespace
} // namespace SysTest
