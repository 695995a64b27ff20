// Named mutexes as a program uses them to find another running instance of itself: created
// unowned, opened by name from any process of the machine, gone with the last handle. Waiting
// on one is not offered (no program here does): a wait on its handle fails as for any handle
// that is not waitable here.
#include "Platform/Win32/Windows.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Win32/UserModeHost.h"

#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/WideString.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"
#include "Sim/Core/Thread.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

struct MutantBody
{
    const Sim::Machine* machine;
    char16_t name[MAX_PATH + 1];
};

// The named mutexes of every machine, by machine and name (names are case-sensitive, as object
// names are). Kept outside the machine's services: the last handle may close while the machine
// shuts down.
struct MutexNames
{
    std::mutex lock;
    std::map<std::pair<const Sim::Machine*, std::u16string>, PVOID> objects;
};

MutexNames& Names()
{
    static MutexNames names;
    return names;
}

// Runs when the last handle has closed. A look-up that finds the body before the name is
// forgotten takes it as absent; a new mutex may have taken the name meanwhile, and keeps it.
void ForgetName(PVOID body)
{
    auto* mutant = static_cast<MutantBody*>(body);
    MutexNames& names = Names();
    Sim::SchedulingPoint(); // the closing thread may wait for the name lock here
    std::lock_guard<std::mutex> guard(names.lock);
    auto it = names.objects.find({mutant->machine, mutant->name});
    if (it != names.objects.end() && it->second == body) {
        names.objects.erase(it);
    }
}

POBJECT_TYPE MutantType()
{
    static POBJECT_TYPE type = Platform::CreateObjectType({"Mutant", nullptr, ForgetName});
    return type;
}

struct MutexObserver
{
    std::mutex lock;
    std::function<void(const std::u16string&)> observer;
};

MutexObserver& Observer()
{
    static MutexObserver observer;
    return observer;
}

// Tells the observer, if any, of a call that has answered; the caller's last error stays.
HANDLE Answered(HANDLE handle, LPCWSTR name)
{
    std::function<void(const std::u16string&)> observer;
    {
        std::lock_guard<std::mutex> guard(Observer().lock);
        observer = Observer().observer;
    }
    if (observer) {
        DWORD error = GetLastError();
        observer(name != nullptr ? Platform::WideToU16(name) : std::u16string());
        SetLastError(error);
    }
    return handle;
}

// Handles are made under the name lock, so that a last close elsewhere, which forgets the name
// under it, comes wholly before or after.
HANDLE CreateMutexAnswer(BOOL bInitialOwner, LPCWSTR lpName)
{
    Sim::RequireUserProcess("CreateMutexW");
    if (bInitialOwner) {
        // Ownership comes with waits, which are not offered.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::u16string name = Platform::WideToU16(lpName);
    if (name.size() > MAX_PATH) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const Sim::Machine* machine = &Sim::Machine::Current();
    MutexNames& names = Names();
    Sim::SchedulingPoint(); // the caller may wait for the name lock here
    std::lock_guard<std::mutex> guard(names.lock);
    HANDLE handle = nullptr;
    if (!name.empty()) {
        // An existing one is opened, and the caller learns that it existed. One whose last
        // handle has closed is on its way out: a new one takes the name.
        auto it = names.objects.find({machine, name});
        if (it != names.objects.end() &&
            NT_SUCCESS(Platform::InsertHandleWhileOpen(it->second, MUTEX_ALL_ACCESS, false, &handle))) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    auto* body = static_cast<MutantBody*>(Platform::CreateObject(MutantType(), sizeof(MutantBody)));
    if (body == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    body->machine = machine;
    name.copy(body->name, name.size());
    body->name[name.size()] = 0;
    NTSTATUS status = Platform::InsertHandle(body, MUTEX_ALL_ACCESS, false, &handle);
    if (NT_SUCCESS(status) && !name.empty()) {
        names.objects[{machine, name}] = body;
    }
    ObfDereferenceObject(body);
    if (!NT_SUCCESS(status)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE OpenMutexAnswer(DWORD dwDesiredAccess, LPCWSTR lpName)
{
    Sim::RequireUserProcess("OpenMutexW");
    if (lpName == nullptr || lpName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((dwDesiredAccess & ~MUTEX_ALL_ACCESS) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    MutexNames& names = Names();
    Sim::SchedulingPoint(); // the caller may wait for the name lock here
    std::lock_guard<std::mutex> guard(names.lock);
    auto it = names.objects.find({&Sim::Machine::Current(), Platform::WideToU16(lpName)});
    HANDLE handle = nullptr;
    if (it == names.objects.end() ||
        !NT_SUCCESS(Platform::InsertHandleWhileOpen(it->second, MUTEX_ALL_ACCESS, false, &handle))) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

} // namespace

namespace Platform {

void ObserveMutexCalls(std::function<void(const std::u16string& name)> observer)
{
    std::lock_guard<std::mutex> guard(Observer().lock);
    Observer().observer = std::move(observer);
}

} // namespace Platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName)
{
    return Answered(CreateMutexAnswer(bInitialOwner, lpName), lpName);
}

HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName)
{
    return Answered(OpenMutexAnswer(dwDesiredAccess, lpName), lpName);
}
