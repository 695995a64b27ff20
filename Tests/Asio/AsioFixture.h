// Test fixture of the kernel ASIO session: the driver on a fresh machine with one or two units,
// ASIO test clients in simulated 64-bit and 32-bit processes, and the verifier watching every
// thread: a report from any thread fails the test, and the machine's shutdown finds any pool
// that the session left behind.
#pragma once

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Clients/AsioTestClient.h"
#include "Tests/Support/DriverBench.h"

#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"

#include "Platform/Nt/VerifierHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace AsioTest {

class AsioFixture : public ::testing::Test, public SysTest::DriverBench
{
protected:
    void SetUp() override
    {
        Start(MachineOptions());
        verifier_ = std::make_unique<Platform::VerifierThrowScope>();
    }

    void TearDown() override
    {
        clients_.clear();
        ExpectNoReports();
        verifier_.reset();
        Finish();
    }

    // The ASIO driver library installed on the machine as a host finds it (the class keys every
    // Windows has, and the library of the program's width).
    void InstallAsioDriver()
    {
        Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\CLSID");
        Platform::InstallLinkedModule(AsioDriverModule());
    }

    // Sets every unit's device rate (no stream runs yet) and lets the units settle at it.
    void SetRate(uint32_t rate)
    {
        for (SysTest::TestUnit* unit : units_) {
            ValueBlock value{0, rate};
            ASSERT_TRUE(UserIoctl(Process64(), unit->number, IOCTL_CLOCK_SET_RATE, &value, sizeof(value),
                                  sizeof(value))
                            .ok);
        }
        RunFor(500 * Sim::kMillisecond);
    }

    void StartUnits(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) {
            SysTest::TestUnit* unit = StartUnit();
            ASSERT_NE(unit, nullptr);
            units_.push_back(unit);
        }
    }

    // Writes the ASIO settings of every unit: low-latency mode and the buffer-size index.
    void SetAsioSettings(bool lowLatency, uint32_t bufSize2 = 5)
    {
        for (SysTest::TestUnit* unit : units_) {
            SettingsRequest request{};
            ASSERT_TRUE(UserIoctl(Process64(), unit->number, IOCTL_SETTINGS_GET, &request, sizeof(request),
                                  sizeof(request))
                            .ok);
            request.settings.asioLL2 = lowLatency ? 1 : 0;
            request.settings.bufSize2 = bufSize2;
            ASSERT_TRUE(UserIoctl(Process64(), unit->number, IOCTL_SETTINGS_SET, &request, sizeof(request),
                                  sizeof(request))
                            .ok);
        }
        RunFor(200 * Sim::kMillisecond);
    }

    std::vector<ULONG> UnitNumbers() const
    {
        std::vector<ULONG> numbers;
        for (SysTest::TestUnit* unit : units_) {
            numbers.push_back(unit->number);
        }
        return numbers;
    }

    // A client of the units (numbers, the master first) in the process; it lives until the test ends.
    Sim::AsioTestClient& NewClient(Sim::Process& process, std::vector<ULONG> units = {1})
    {
        clients_.push_back(std::make_unique<Sim::AsioTestClient>(process, std::move(units)));
        return *clients_.back();
    }

    void ExpectNoReports()
    {
        if (verifier_) {
            for (const std::string& report : verifier_->OtherThreadReports()) {
                ADD_FAILURE() << "verifier report: " << report;
            }
        }
    }

    void RunFor(uint64_t duration) { Machine().RunFor(duration); }

    // The machine a test runs on: the test program's schedule and seed unless a fixture picks.
    virtual Sim::PnpMachineOptions MachineOptions() const { return {}; }

    std::vector<SysTest::TestUnit*> units_;

private:
    std::unique_ptr<Platform::VerifierThrowScope> verifier_;
    std::vector<std::unique_ptr<Sim::AsioTestClient>> clients_;
};

// Race tests that boot one machine of the deterministic schedule per seed (BeginSeed) and shut it
// down again (EndSeed) within one test.
class SeededAsioFixture : public AsioFixture
{
protected:
    void SetUp() override {}
    void TearDown() override {}

    Sim::PnpMachineOptions MachineOptions() const override
    {
        Sim::PnpMachineOptions options;
        options.schedule = Sim::Schedule::Deterministic;
        options.seed = seed_;
        return options;
    }

    void BeginSeed(uint64_t seed)
    {
        seed_ = seed;
        AsioFixture::SetUp();
    }
    void EndSeed()
    {
        AsioFixture::TearDown();
        units_.clear();
    }

private:
    uint64_t seed_ = 1;
};

} // namespace AsioTest
