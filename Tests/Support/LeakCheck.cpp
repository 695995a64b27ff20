// Linked into every test program: with LeakSanitizer, names the test suite that left a leak. CTest
// runs many cases in one process (cmake/HostTests.cmake), so the report at the process's exit
// alone would not say where the leak came from. After each suite the heap is checked once more
// (after each case it would cost a fifth of the tests' time: each check stops every thread and
// scans the heap); the first suite after which a leak shows is named, and later suites are not
// checked again (the same leak would show after each of them). Running that suite's cases one by
// one (--gtest_filter) names the case. The report at exit still fails the process.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define TESTS_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTS_LEAK_CHECK 1
#endif
#endif

#if defined(TESTS_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>

#include <cstdio>

namespace {

class LeakListener : public ::testing::EmptyTestEventListener
{
public:
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override
    {
        if (leaked_ || __lsan_do_recoverable_leak_check() == 0) {
            return;
        }
        leaked_ = true;
        std::fprintf(stderr,
                     "[  LEAKED  ] a case of %s left the leaks reported above (run them one by one with "
                     "--gtest_filter=%s.* to name it)\n",
                     suite.name(), suite.name());
    }

private:
    bool leaked_ = false;
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakListener);
    return true;
}();

} // namespace
#endif
