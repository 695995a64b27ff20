// The in-memory registry tree of one machine and its life cycle: created with the machine's
// predefined keys, loaded from the machine's disk, written back by the lazy flush and at
// shutdown.
#include "Platform/Nt/RegistryStore.h"

#include "Platform/Nt/Ke.h"
#include "Platform/Nt/Registry.h"
#include "Platform/Nt/RegistryFile.h"
#include "Platform/Nt/WideString.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace Platform::Registry {

namespace {

const char kFileName[] = "registry.txt";
// A larger file is read only up to this size.
constexpr uintmax_t kMaxFileBytes = 256 * 1024 * 1024;

} // namespace

// ---- Keys -------------------------------------------------------------------------------

Key* Key::Child(std::u16string_view childName) const
{
    auto it = subkeys.find(UpcaseU16(childName));
    return it == subkeys.end() ? nullptr : it->second.get();
}

Key* Key::AddChild(std::u16string_view childName, bool childIsVolatile, std::u16string_view childClass,
                   LONGLONG time)
{
    auto child = std::make_shared<Key>();
    child->name = childName;
    child->className = childClass;
    child->isVolatile = childIsVolatile;
    child->parent = this;
    child->depth = depth + 1;
    child->lastWriteTime = time;
    Key* raw = child.get();
    subkeys.emplace(UpcaseU16(childName), std::move(child));
    lastWriteTime = time;
    return raw;
}

Value* Key::FindValue(std::u16string_view valueName)
{
    for (Value& value : values) {
        if (EqualNoCase(value.name, valueName)) {
            return &value;
        }
    }
    return nullptr;
}

void Key::SetValue(std::u16string_view valueName, ULONG type, const UCHAR* data, size_t size, LONGLONG time)
{
    Value* value = FindValue(valueName);
    if (!value) {
        values.push_back(Value{std::u16string(valueName), type, {}});
        value = &values.back();
    }
    value->type = type;
    value->data.assign(data, data + size);
    lastWriteTime = time;
}

bool Key::DeleteValue(std::u16string_view valueName, LONGLONG time)
{
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (EqualNoCase(it->name, valueName)) {
            values.erase(it);
            lastWriteTime = time;
            return true;
        }
    }
    return false;
}

namespace {

// Marks the subtree deleted and breaks it up, so that every key is owned only by its handles.
void MarkDeleted(Key& key)
{
    for (auto& entry : key.subkeys) {
        MarkDeleted(*entry.second);
    }
    key.subkeys.clear();
    key.values.clear();
    key.deleted = true;
    key.parent = nullptr;
}

} // namespace

void Key::Detach(LONGLONG time)
{
    // Keep this key alive until the end of the call.
    std::shared_ptr<Key> self = shared_from_this();
    if (parent) {
        parent->subkeys.erase(UpcaseU16(name));
        parent->lastWriteTime = time;
    }
    MarkDeleted(*this);
}

// ---- Paths ------------------------------------------------------------------------------

NTSTATUS SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>* names)
{
    names->clear();
    if (path.empty()) {
        return STATUS_SUCCESS;
    }
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string_view name = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (name.empty() || name.size() > kMaxKeyNameChars) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        names->push_back(name);
        if (end == std::u16string_view::npos) {
            return STATUS_SUCCESS;
        }
        start = end + 1;
    }
}

NTSTATUS SplitAbsolutePath(std::u16string_view path, std::vector<std::u16string_view>* names)
{
    if (path.empty() || path[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    NTSTATUS status = SplitKeyPath(path.substr(1), names);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (names->empty() || !EqualNoCase((*names)[0], u"Registry")) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    names->erase(names->begin());
    return STATUS_SUCCESS;
}

// ---- Store ------------------------------------------------------------------------------

Store::Store(Sim::Machine& machine) : root_(std::make_shared<Key>())
{
    root_->name = u"REGISTRY";
    root_->isPredefined = true;
    LONGLONG now = Now();
    root_->lastWriteTime = now;
    Key* machineKey = root_->AddChild(u"MACHINE", false, u"", now);
    Key* userKey = root_->AddChild(u"USER", false, u"", now);
    Key* system = machineKey->AddChild(u"SYSTEM", false, u"", now);
    Key* software = machineKey->AddChild(u"SOFTWARE", false, u"", now);
    for (Key* key : {machineKey, userKey, system, software}) {
        key->isPredefined = true;
    }
    KeInitializeTimer(&flushTimer_);
    KeInitializeDpc(&flushDpc_, LazyFlushDpc, this);
    if (!machine.Options().diskDirectory.empty()) {
        file_ = machine.Options().diskDirectory / kFileName;
        Load();
    }
}

Store::~Store()
{
    // The machine's shutdown has ended every thread and flushed the DPCs: a flush still armed
    // is replaced by the final write.
    KeCancelTimer(&flushTimer_);
    KeRemoveQueueDpc(&flushDpc_);
    Flush();
    std::lock_guard<std::mutex> guard(lock_);
    // Keys still held by open handles must not point into the freed tree.
    MarkDeleted(*root_);
}

Store& Store::Current()
{
    return Sim::Machine::Current().Service<Store>();
}

LONGLONG Store::Now()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

Key* Store::Find(Key* from, const std::vector<std::u16string_view>& names) const
{
    Key* key = from;
    for (std::u16string_view name : names) {
        if (!key) {
            break;
        }
        key = key->Child(name);
    }
    return key;
}

Key* Store::CreatePath(const std::vector<std::u16string_view>& names, bool isVolatile)
{
    Key* key = root_.get();
    for (std::u16string_view name : names) {
        Key* child = key->Child(name);
        if (!child) {
            if (key == root_.get() || (key->isVolatile && !isVolatile) || key->depth >= kMaxDepth) {
                return nullptr;
            }
            child = key->AddChild(name, isVolatile, u"", Now());
        }
        key = child;
    }
    return key;
}

void Store::Load()
{
    std::error_code error;
    uintmax_t size = std::filesystem::file_size(file_, error);
    std::ifstream in(file_, std::ios::binary);
    if (error || !in) {
        return;
    }
    std::string text(static_cast<size_t>(std::min<uintmax_t>(size, kMaxFileBytes)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    std::lock_guard<std::mutex> guard(lock_);
    ParseRegistryFile(text, *this);
}

void Store::Changed()
{
    changes_.fetch_add(1);
    if (file_.empty() || powerCut_.load()) {
        return;
    }
    if (!flushArmed_.exchange(true)) {
        LARGE_INTEGER due;
        due.QuadPart = -kLazyFlushDelay;
        KeSetTimer(&flushTimer_, due, &flushDpc_);
    }
}

bool Store::HasUnwrittenChanges() const
{
    return written_.load() != changes_.load();
}

void Store::CutPower()
{
    powerCut_.store(true);
    KeCancelTimer(&flushTimer_);
}

// The lazy flush, on a simulated processor when its timer expires. The host writes the file
// from here; the arming flag drops first, so a change during the write arms the next flush.
void Store::LazyFlushDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto store = static_cast<Store*>(context);
    store->flushArmed_.store(false);
    if (store->HasUnwrittenChanges()) {
        store->Flush();
    }
}

NTSTATUS Store::Flush()
{
    if (file_.empty() || powerCut_.load()) {
        return STATUS_SUCCESS;
    }
    // The file lock is taken first, so that flushes write their snapshots in the order taken.
    std::lock_guard<std::mutex> fileGuard(fileLock_);
    std::string text;
    uint64_t snapshot = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        text = SerializeRegistry(*root_);
        snapshot = changes_.load();
    }
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    std::filesystem::path temporary = file_;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return STATUS_UNSUCCESSFUL;
        }
    }
    // The rename replaces the old file in one step: a crash leaves either file whole.
    std::filesystem::rename(temporary, file_, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return STATUS_UNSUCCESSFUL;
    }
    written_.store(snapshot);
    return STATUS_SUCCESS;
}

} // namespace Platform::Registry
