// When the registry reaches the disk: a lazy flush a few virtual seconds after a change,
// ZwFlushKey at once, an orderly shutdown always, and a power cut never.
#include "Platform/Nt/ExHost.h"
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace RegistryTest;

// Every test here uses this key, both through host calls by this name and through driver handles
// by the same path in wide form.
const char kKey[] = "\\Registry\\Machine\\SOFTWARE\\LazyFlush";

class RegistryLazyFlush : public ::testing::Test
{
protected:
    // Each test gets its own directory, named by process id and test name, and removes it first so
    // nothing earlier is booted. options points every machine of the test at that directory.
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        disk = std::filesystem::temp_directory_path() /
               ("registry-lazy-" + std::to_string(getpid()) + "-" + info->name());
        std::filesystem::remove_all(disk);
        options.diskDirectory = disk;
    }
    // The directory is removed again, so a run leaves no hive behind.
    void TearDown() override { std::filesystem::remove_all(disk); }

    // What a machine booted from the disk finds of a value.
    std::optional<ULONG> AfterReboot(const char* name)
    {
        // Constructing the machine boots it from whatever the disk holds, and it is destroyed on
        // return. std::nullopt means the value was not found.
        Sim::Machine machine(options);
        return Platform::GetRegistryDword(kKey, name);
    }

    std::filesystem::path disk;
    Sim::MachineOptions options;
};

// Sets a value through a driver's handle, as drivers do.
void SetThroughHandle(const WCHAR* name, ULONG value)
{
    // This creates or opens the key, sets the DWORD and closes the key. A failed ASSERT returns
    // only from this helper, so the calling test carries on.
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(&key, L"\\Registry\\Machine\\SOFTWARE\\LazyFlush"), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, name, value), STATUS_SUCCESS);
    ZwClose(key);
}

TEST_F(RegistryLazyFlush, APowerCutLosesOnlyWhatTheLazyFlushHasNotWritten)
{
    enum class Then
    {
        CutAtOnce,
        CutJustBeforeTheFlush,
        CutAfterTheFlush,
        FlushKeyThenCut,
        ShutDown,
    };
    struct Case
    {
        const char* what;
        Then then;
        bool kept;
    };
    const Case cases[] = {
        {"cut at once", Then::CutAtOnce, false},
        {"cut 4.9 s later", Then::CutJustBeforeTheFlush, false},
        {"cut 5.1 s later", Then::CutAfterTheFlush, true},
        {"ZwFlushKey, then cut", Then::FlushKeyThenCut, true},
        {"orderly shutdown at once", Then::ShutDown, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty disk, so a value found after reboot can only come from
        // this case.
        std::filesystem::remove_all(disk);
        {
            Sim::Machine machine(options);
            SetThroughHandle(L"Value", 7);
            // The set leaves a change that is not yet on disk.
            EXPECT_TRUE(Platform::RegistryHasUnwrittenChanges());
            switch (c.then) {
            case Then::CutAtOnce:
                break;
            case Then::CutJustBeforeTheFlush:
                // 4.9 s is short of the 5-second delay, so the change is still pending when the
                // power is cut.
                machine.RunFor(4900 * Sim::kMillisecond);
                EXPECT_TRUE(Platform::RegistryHasUnwrittenChanges());
                break;
            case Then::CutAfterTheFlush:
                machine.RunFor(5100 * Sim::kMillisecond);
                EXPECT_FALSE(Platform::RegistryHasUnwrittenChanges());
                break;
            case Then::FlushKeyThenCut: {
                HANDLE key = nullptr;
                ASSERT_EQ(OpenKey(&key, L"\\Registry\\Machine\\SOFTWARE\\LazyFlush"), STATUS_SUCCESS);
                // ZwFlushKey writes at once, without waiting for the lazy delay.
                EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
                ZwClose(key);
                EXPECT_FALSE(Platform::RegistryHasUnwrittenChanges());
                break;
            }
            case Then::ShutDown:
                break;
            }
            // Cutting the power discards pending changes. The shutdown case skips the cut, so
            // leaving the scope destroys the machine in an orderly way, which writes them.
            if (c.then != Then::ShutDown) {
                Platform::CutRegistryPower();
            }
        }
        EXPECT_EQ(AfterReboot("Value"), c.kept ? std::optional<ULONG>(7) : std::nullopt);
    }
}

TEST_F(RegistryLazyFlush, LaterChangesDoNotPostponeTheFlushAndChangesAfterItArmTheNext)
{
    {
        Sim::Machine machine(options);
        ASSERT_TRUE(Platform::SetRegistryDword(kKey, "First", 1));
        // First armed the flush at time 0, due at 5 s, and Second at 3 s does not move it.
        machine.RunFor(3 * Sim::kSecond);
        SetThroughHandle(L"Second", 2);
        // 5 s after the first change both are written, though the second is only 2 s old.
        machine.RunFor(2100 * Sim::kMillisecond);
        EXPECT_FALSE(Platform::RegistryHasUnwrittenChanges());
        // A change after the write arms the next flush; the cut comes before it.
        ASSERT_TRUE(Platform::DeleteRegistryValue(kKey, "First"));
        ASSERT_TRUE(Platform::SetRegistryDword(kKey, "Third", 3));
        machine.RunFor(Sim::kSecond);
        EXPECT_TRUE(Platform::RegistryHasUnwrittenChanges());
        Platform::CutRegistryPower();
    }
    // First survives because its deletion was never written.
    EXPECT_EQ(AfterReboot("First"), 1u);
    EXPECT_EQ(AfterReboot("Second"), 2u);
    EXPECT_EQ(AfterReboot("Third"), std::nullopt);
}

TEST_F(RegistryLazyFlush, EveryKindOfChangeArmsTheFlush)
{
    struct Case
    {
        const char* what;
        void (*change)();
    };
    // Each case makes one kind of change after a clean flush, through a driver call or a host
    // call. The captureless lambdas convert to the plain function pointer change.
    const Case cases[] = {
        {"ZwCreateKey of a new key",
         [] {
             HANDLE key = nullptr;
             ASSERT_EQ(CreateKey(&key, L"\\Registry\\Machine\\SOFTWARE\\LazyFlush\\New"), STATUS_SUCCESS);
             ZwClose(key);
         }},
        {"ZwDeleteKey",
         [] {
             HANDLE key = nullptr;
             ASSERT_EQ(OpenKey(&key, L"\\Registry\\Machine\\SOFTWARE\\LazyFlush\\Old"), STATUS_SUCCESS);
             ASSERT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
             ZwClose(key);
         }},
        {"ZwSetValueKey", [] { SetThroughHandle(L"Set", 1); }},
        {"ZwDeleteValueKey",
         [] {
             HANDLE key = nullptr;
             ASSERT_EQ(OpenKey(&key, L"\\Registry\\Machine\\SOFTWARE\\LazyFlush"), STATUS_SUCCESS);
             Name name(L"Doomed");
             ASSERT_EQ(ZwDeleteValueKey(key, name), STATUS_SUCCESS);
             ZwClose(key);
         }},
        {"a host delete of a key",
         [] { ASSERT_TRUE(Platform::DeleteRegistryKey(std::string(kKey) + "\\Old")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case boots a fresh machine on the same disk. The setup creates Old and Doomed so
        // that the delete cases have targets, then flushes so that nothing is pending.
        Sim::Machine machine(options);
        ASSERT_TRUE(Platform::CreateRegistryKey(std::string(kKey) + "\\Old"));
        ASSERT_TRUE(Platform::SetRegistryDword(kKey, "Doomed", 1));
        ASSERT_TRUE(Platform::FlushRegistry());
        ASSERT_FALSE(Platform::RegistryHasUnwrittenChanges());
        // Reading changes nothing.
        EXPECT_EQ(Platform::GetRegistryDword(kKey, "Doomed"), 1u);
        EXPECT_FALSE(Platform::RegistryHasUnwrittenChanges());
        c.change();
        EXPECT_TRUE(Platform::RegistryHasUnwrittenChanges());
        // Six seconds is past the 5-second delay, so the armed flush has run.
        machine.RunFor(6 * Sim::kSecond);
        EXPECT_FALSE(Platform::RegistryHasUnwrittenChanges());
    }
}

TEST_F(RegistryLazyFlush, AnIdleMachineWithAPendingFlushWaitsAndShutsDown)
{
    {
        Sim::Machine machine(options);
        ASSERT_TRUE(Platform::SetRegistryDword(kKey, "Value", 1));
        // The only thread waits: the flush runs when due, the wait times out, no deadlock.
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        // A negative timeout is relative, here 60 s of virtual time.
        timeout.QuadPart = -60LL * LONGLONG(Sim::kSecond);
        uint64_t start = machine.Now();
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
        // Virtual time advances by exactly the timeout, and the flush due at 5 s ran during the
        // wait.
        EXPECT_EQ(machine.Now() - start, 60 * Sim::kSecond);
        EXPECT_FALSE(Platform::RegistryHasUnwrittenChanges());
        // A change just before the shutdown leaves a flush armed: the shutdown writes it.
        ASSERT_TRUE(Platform::SetRegistryDword(kKey, "Value", 2));
    }
    // Value 2 was armed but never reached its flush time, so finding it shows that the shutdown
    // wrote it.
    EXPECT_EQ(AfterReboot("Value"), 2u);
}

} // namespace
