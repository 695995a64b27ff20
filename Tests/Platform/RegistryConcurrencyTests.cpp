// The registry used from several system threads at once: opens, creates, sets, queries,
// enumerations, deletions and flushes in parallel keep the store consistent.
#include "RegistryTestSupport.h"

#include "Tests/Support/SystemThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace RegistryTest;

// The workers each run kRounds rounds, and the final checks expect Last and every WorkerN's Round
// to equal kRounds - 1, so changing kRounds changes those expected values.
constexpr int kThreads = 4;
constexpr ULONG kRounds = 150;

// All workers share these counters through the thread context. unexpected counts every status or
// value that a step does not allow, and index gives each worker a distinct number from 0 to
// kThreads - 1 by post-increment.
struct Shared
{
    std::atomic<int> unexpected{0};
    std::atomic<int> index{0};
};

// Returns quietly when status is one of the allowed codes and otherwise bumps the shared counter,
// which the test requires to be zero after all threads join. An empty allowed list counts every
// status.
void Expect(Shared& shared, NTSTATUS status, std::initializer_list<NTSTATUS> allowed)
{
    for (NTSTATUS ok : allowed) {
        if (status == ok) {
            return;
        }
    }
    shared.unexpected++;
}

// Each worker keeps its own key and value, shares one value with the others, and opens,
// writes and deletes a key that another worker deletes and re-creates.
void Worker(PVOID context)
{
    auto& shared = *static_cast<Shared*>(context);
    // The fetch-and-add gives index 0 to the first worker that starts, and only that worker
    // creates and deletes Churn. WorkerN names follow start order, not the order of the thread
    // array.
    int index = shared.index++;
    WCHAR own[64];
    RtlStringCchPrintfW(own, ARRAYSIZE(own), L"Worker%d", index);
    HANDLE root = nullptr;
    Expect(shared, OpenKey(&root, L"\\Registry\\Machine\\SOFTWARE\\Shared"), {STATUS_SUCCESS});
    for (ULONG round = 0; round < kRounds; ++round) {
        HANDLE key = nullptr;
        // Only this worker uses its name, so from the second round on CreateKey opens the existing
        // key instead of making a new one.
        Expect(shared, CreateKey(&key, own, root), {STATUS_SUCCESS});
        Expect(shared, SetDword(key, L"Round", round), {STATUS_SUCCESS});
        // The DWORD is compared as its four raw bytes. static_cast<UCHAR>(round) holds the whole
        // value because kRounds stays below 256; for example, round 149 reads back {149, 0, 0, 0}.
        if (QueryData(key, L"Round") != std::vector<UCHAR>{static_cast<UCHAR>(round), 0, 0, 0}) {
            shared.unexpected++;
        }
        Expect(shared, ZwClose(key), {STATUS_SUCCESS});
        // Every worker writes this same value, so sets of one value race each other.
        Expect(shared, SetDword(root, L"Last", round), {STATUS_SUCCESS});

        UCHAR buffer[64];
        ULONG result = 0;
        // The subkeys are at most Worker0 to Worker3 plus Churn, at indexes 0 to 4. round % 6
        // reaches index 5, and early rounds may run before every worker key exists, so
        // STATUS_NO_MORE_ENTRIES is allowed.
        Expect(shared, ZwEnumerateKey(root, round % 6, KeyBasicInformation, buffer, sizeof(buffer), &result),
               {STATUS_SUCCESS, STATUS_NO_MORE_ENTRIES});

        HANDLE churn = nullptr;
        // Worker 0 creates and at once deletes Churn each round. Another worker may therefore not
        // find it, or may open it and then see it deleted under its handle, so both outcomes are
        // allowed.
        if (index == 0) {
            Expect(shared, CreateKey(&churn, L"Churn", root), {STATUS_SUCCESS});
            Expect(shared, ZwDeleteKey(churn), {STATUS_SUCCESS});
            Expect(shared, ZwClose(churn), {STATUS_SUCCESS});
        } else {
            NTSTATUS status = OpenKey(&churn, L"Churn", root);
            Expect(shared, status, {STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND});
            if (NT_SUCCESS(status)) {
                Expect(shared, SetDword(churn, L"Touched", round), {STATUS_SUCCESS, STATUS_KEY_DELETED});
                Expect(shared, ZwClose(churn), {STATUS_SUCCESS});
            }
        }
        // The root is flushed in rounds 0, 50 and 100.
        if (round % 50 == 0) {
            Expect(shared, ZwFlushKey(root), {STATUS_SUCCESS});
        }
    }
    Expect(shared, ZwClose(root), {STATUS_SUCCESS});
}

TEST(RegistryConcurrency, ParallelWorkersKeepTheStoreConsistent)
{
    // The directory is named by process id so that separate runs do not share it, and it is
    // removed first so that no earlier hive is booted.
    std::filesystem::path disk =
        std::filesystem::temp_directory_path() / ("registry-concurrency-" + std::to_string(getpid()));
    std::filesystem::remove_all(disk);
    Sim::MachineOptions options;
    options.diskDirectory = disk;
    {
        Sim::Machine machine(options);
        ASSERT_TRUE(Platform::CreateRegistryKey("\\Registry\\Machine\\SOFTWARE\\Shared"));
        Shared shared;
        HANDLE threads[kThreads];
        for (HANDLE& thread : threads) {
            thread = TestSupport::StartSystemThread(Worker, &shared);
        }
        // The host access runs alongside.
        for (int i = 0; i < 200; ++i) {
            // The results are ignored, because these host-side reads only add competition with the
            // workers.
            Platform::GetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Shared", "Last");
            Platform::RegistrySubkeys("\\Registry\\Machine\\SOFTWARE\\Shared");
        }
        for (HANDLE thread : threads) {
            TestSupport::JoinSystemThread(thread);
        }
        // This is nonzero if any step in any thread saw a status or value outside what it allowed.
        EXPECT_EQ(shared.unexpected.load(), 0);
        EXPECT_EQ(Platform::GetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Shared", "Last"), kRounds - 1);
        // Deleting Churn is worker 0's last churn step in every round, and the other workers only
        // open it, so the key must be gone at the end.
        EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Shared\\Churn"));
    }
    // A fresh machine boots from the same directory, and finding every worker's final round shows
    // the values survived the shutdown.
    Sim::Machine machine(options);
    for (int i = 0; i < kThreads; ++i) {
        std::string path = "\\Registry\\Machine\\SOFTWARE\\Shared\\Worker" + std::to_string(i);
        EXPECT_EQ(Platform::GetRegistryDword(path, "Round"), kRounds - 1) << path;
    }
    std::filesystem::remove_all(disk);
}

} // namespace
