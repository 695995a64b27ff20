// What the races against the unit's own clock change share: a watch on the unit's status endpoint
// that tells when the clock check reads the device's report, and the peak stream switched by a
// user process.
#pragma once

#include "Shared/ControlCodes.h"
#include "Shared/DeviceParams.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Device/TaloStation.h"
#include "Tests/Support/DriverBench.h"
#include "Tests/Sys/RaceFixture.h"

#include <initializer_list>
#include <mutex>

namespace SysTest {

// The unit's status endpoint, which tells the test (by a DPC at the packet's bus time, as an
// interrupt would) when it hands out its first rate report after being armed.
class ReportWatch final : public Sim::Usb::Endpoint
{
public:
    explicit ReportWatch(Sim::Usb::Endpoint* inner) : inner_(inner)
    {
        KeInitializeEvent(&reported, NotificationEvent, FALSE);
        KeInitializeDpc(&dpc_, Signal, this);
    }
    LONG BulkIn(PUCHAR buffer, ULONG room) override
    {
        LONG sent = inner_->BulkIn(buffer, room);
        if (armed_ && sent > 0 && buffer[0] == kRateReport) {
            armed_ = false;
            Sim::CurrentKernel().ScheduleInterrupt(&dpc_, Sim::CurrentKernel().Now());
        }
        return sent;
    }
    uint64_t BulkRetryAt() override { return inner_->BulkRetryAt(); }
    // The flag under the kernel's lock, as the endpoint runs.
    void Arm()
    {
        KeClearEvent(&reported);
        std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
        armed_ = true;
    }

    KEVENT reported;

private:
    static constexpr UCHAR kRateReport = 1;

    static void Signal(PKDPC, PVOID context, PVOID, PVOID)
    {
        KeSetEvent(&static_cast<ReportWatch*>(context)->reported, IO_NO_INCREMENT, FALSE);
    }

    Sim::Usb::Endpoint* inner_;
    KDPC dpc_;
    bool armed_ = false;
};

// The station's status endpoint watched while the scope lasts.
class WatchedReports
{
public:
    explicit WatchedReports(Sim::TaloStation& station) : station_(station)
    {
        {
            std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
            watch_ = std::make_unique<ReportWatch>(station.FindEndpoint(Sim::kTaloStatusEndpoint));
        }
        station.SetEndpoint(Sim::kTaloStatusEndpoint, watch_.get());
    }
    ~WatchedReports() { station_.SetEndpoint(Sim::kTaloStatusEndpoint, nullptr); }
    WatchedReports(const WatchedReports&) = delete;
    WatchedReports& operator=(const WatchedReports&) = delete;

    ReportWatch& operator*() { return *watch_; }
    ReportWatch* operator->() { return watch_.get(); }

private:
    Sim::TaloStation& station_;
    std::unique_ptr<ReportWatch> watch_;
};

// SET_PEAK_STREAM from the process (on: with its event `event`); whether it was answered success.
inline bool SwitchPeakStream(Sim::Process& process, ULONG unitNumber, bool on, HANDLE event = nullptr)
{
    DeviceParamRequest request = {};
    request.command = PARAM_SET_PEAK_STREAM;
    request.param1 = on ? 1 : 0;
    request.object = (ULONG64)(ULONG_PTR)event;
    return DriverBench::UserIoctl(process, unitNumber, IOCTL_PARAM_REQUEST, &request, kParamRequestBytes,
                                  kParamRequestBytes)
               .ok != FALSE;
}

// A race in the deterministic schedule: `fixture` boots a machine for each of `seeds` seeds
// (FirstRaceSeed) and runs `round(yields)` on it for each count of scheduling points.
template <typename Fixture, typename Round>
void SweepSeeds(Fixture& fixture, uint64_t seeds, std::initializer_list<int> yieldCounts, Round round)
{
    for (uint64_t seed = FirstRaceSeed(); seed < FirstRaceSeed() + seeds; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        fixture.Boot(Sim::Schedule::Deterministic, seed);
        for (int yields : yieldCounts) {
            SCOPED_TRACE(testing::Message() << "yields " << yields);
            round(yields);
        }
        fixture.Shutdown();
    }
}

} // namespace SysTest
