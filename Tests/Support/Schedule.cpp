// Linked into every test program: picks the machine schedule for each test. Suites whose name
// contains "Concurrency" run in the parallel schedule (DPCs on their processors' own threads, as
// ThreadSanitizer should see them); every other test runs in the schedule that SIM_SCHEDULE
// names, fast by default.
#include "Sim/Core/Machine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ScheduleListener : public ::testing::EmptyTestEventListener
{
public:
    ScheduleListener() : configured_(Sim::DefaultSchedule()) {}

    void OnTestStart(const ::testing::TestInfo& test) override
    {
        bool concurrency = std::string(test.test_suite_name()).find("Concurrency") != std::string::npos;
        Sim::SetDefaultSchedule(concurrency ? Sim::Schedule::Parallel : configured_);
    }

private:
    Sim::Schedule configured_;
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScheduleListener);
    return true;
}();

} // namespace
