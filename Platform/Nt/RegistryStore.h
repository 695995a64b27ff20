// The registry of one simulated machine: a tree of keys with their values, kept in memory,
// guarded by one lock, loaded from the machine's disk when first used and written back by a
// lazy flush a few seconds after a change, on ZwFlushKey and at shutdown. Volatile keys live
// only in memory.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/NtStatus.h"
#include "Platform/Nt/NtTypes.h"
#include "Sim/Core/Machine.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Registry {

// Limits of the platform (names in UTF-16 units), and this store's limit on value data.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxValueDataBytes = 1024 * 1024;
constexpr size_t kMaxDepth = 512; // levels below \Registry
// How long after the first unwritten change the lazy flush writes the file (virtual time).
constexpr LONGLONG kLazyFlushDelay = 5LL * 10000000;

struct Value
{
    std::u16string name;
    ULONG type = 0;
    std::vector<UCHAR> data;
};

// One key. Every member is guarded by the store's lock. Key objects (handles) share ownership,
// so a deleted key stays readable until its last handle is closed; it is then marked deleted
// and detached from its parent.
struct Key : std::enable_shared_from_this<Key>
{
    std::u16string name;
    std::u16string className;
    bool isVolatile = false;
    bool isPredefined = false; // the roots, which cannot be deleted
    bool deleted = false;
    Key* parent = nullptr;
    size_t depth = 0;
    LONGLONG lastWriteTime = 0;
    // Subkeys by their upper-cased name, so that enumeration follows the platform's order.
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;
    // Values in the order in which they were first set.
    std::vector<Value> values;

    Key* Child(std::u16string_view childName) const;
    // Adds a subkey (the caller checked that none of that name exists and the limits).
    Key* AddChild(std::u16string_view childName, bool childIsVolatile, std::u16string_view childClass,
                  LONGLONG time);
    Value* FindValue(std::u16string_view valueName);
    void SetValue(std::u16string_view valueName, ULONG type, const UCHAR* data, size_t size, LONGLONG time);
    bool DeleteValue(std::u16string_view valueName, LONGLONG time);
    // Removes the key with its whole subtree from the tree and marks every key of it deleted.
    // The key may be freed by this call when no handle holds it.
    void Detach(LONGLONG time);
};

// Splits "A\B\C" into its names; STATUS_OBJECT_NAME_INVALID for an empty name or one longer
// than kMaxKeyNameChars. An empty path has no names.
NTSTATUS SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>* names);
// Splits an absolute path "\Registry\..." into the names below \Registry.
NTSTATUS SplitAbsolutePath(std::u16string_view path, std::vector<std::u16string_view>* names);

class Store : public Sim::MachineService
{
public:
    explicit Store(Sim::Machine& machine);
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The registry of the current machine.
    static Store& Current();

    std::mutex& Lock() { return lock_; }
    // \Registry. The tree is read and changed only under Lock().
    Key* Root() { return root_.get(); }
    // The key at the names below `from`, or nullptr.
    Key* Find(Key* from, const std::vector<std::u16string_view>& names) const;
    // Finds or creates the key at the names below \Registry, creating missing keys with the
    // given volatility; nullptr when a name is refused (depth, a non-volatile key under a
    // volatile one, a key directly under \Registry).
    Key* CreatePath(const std::vector<std::u16string_view>& names, bool isVolatile = false);

    // Writes the non-volatile keys to the machine's disk (takes the lock for the snapshot).
    // Succeeds without writing when the machine keeps no disk or has lost its power.
    NTSTATUS Flush();
    // Notes a change of the tree (called with Lock() held): the first change after a write
    // arms the lazy flush, which writes kLazyFlushDelay later. Later changes do not postpone it.
    void Changed();
    // Whether a change has not been written yet.
    bool HasUnwrittenChanges() const;
    // The machine loses its power: nothing is written any more (neither the lazy flush nor the
    // shutdown's), so what was not written is lost with the machine.
    void CutPower();
    // Where the registry is kept; empty when the machine keeps no disk.
    const std::filesystem::path& FilePath() const { return file_; }

    // The system time for last-write times.
    static LONGLONG Now();

private:
    void Load();
    static void LazyFlushDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

    // Lock order: fileLock_ (one writer of the file at a time) before lock_ (the tree).
    std::mutex lock_;
    std::mutex fileLock_;
    std::filesystem::path file_;
    std::shared_ptr<Key> root_;

    // Changes made and changes written, counted; the file is current when they are equal.
    std::atomic<uint64_t> changes_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> flushArmed_{false};
    std::atomic<bool> powerCut_{false};
    KTIMER flushTimer_;
    KDPC flushDpc_;
};

} // namespace Platform::Registry
