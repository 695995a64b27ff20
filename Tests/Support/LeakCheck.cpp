// Linked into every test program: with LeakSanitizer, names the case that left a leak. CTest runs
// many cases in one process (cmake/HostTests.cmake), so the report at the process's exit alone
// would not say which case leaked. After each case the heap is checked once more; the first case
// after which a leak shows is named, and later cases are not checked again (the same leak would
// show after each of them). The report at exit still fails the process.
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
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        if (leaked_ || __lsan_do_recoverable_leak_check() == 0) {
            return;
        }
        leaked_ = true;
        std::fprintf(stderr, "[  LEAKED  ] %s.%s left the leaks reported above\n", test.test_suite_name(),
                     test.name());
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
