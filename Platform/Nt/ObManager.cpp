// Object manager: object headers with reference and handle counts, and handle lookups.
#include "Platform/Nt/Ob.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ObHost.h"

#include "Platform/Nt/Ex.h"
#include "Platform/Nt/IrqlRules.h"
#include "Sim/Core/Process.h"
#include "Sim/Core/Thread.h"

#include <atomic>
#include <cstring>
#include <new>

// poolTag is built from the first four characters of the type's name and tags the pool blocks of
// that type's objects.
struct _OBJECT_TYPE
{
    Platform::ObjectTypeInfo info;
    ULONG poolTag;
};

namespace {

// HeaderOf accepts a body only if the header before it holds this value. ObfDereferenceObject
// zeroes it on the last release, so a freed body whose memory is still readable is rejected.
constexpr uint64_t kObjectMagic = 0x4F424A4845414452ULL; // "OBJHEADR"
constexpr ULONG kObjectTag = 'tjbO';

// The header sits directly before the body. With 16-byte alignment and a 32-byte size, the body
// also lands on a 16-byte boundary.
struct alignas(16) ObjectHeader
{
    uint64_t magic;
    // Starts at 1 for the creator; each handle holds one more reference.
    std::atomic<LONG_PTR> references;
    // Counts open handles only. InsertHandleWhileOpen refuses once this reaches zero.
    std::atomic<LONG> handles;
    // The header and body live in storage the simulation owns (a process's object), never in pool.
    bool embedded;
    POBJECT_TYPE type;
};
// Ties the layout to the size callers reserve in front of an embedded object's body.
static_assert(sizeof(ObjectHeader) == Platform::kEmbeddedObjectHeaderBytes);

// Steps back one header from the body and checks the magic. Null or foreign pointers go to the
// verifier, and the header memory must be readable for the check to run.
ObjectHeader* HeaderOf(PVOID body, const std::source_location& where)
{
    if (!body) {
        Platform::VerifierFail("INVALID_OBJECT", "null object pointer", where);
    }
    auto* header = static_cast<ObjectHeader*>(body) - 1;
    if (header->magic != kObjectMagic) {
        Platform::VerifierFail("INVALID_OBJECT", "pointer is not an object body", where);
    }
    return header;
}

// The pseudo-handles of the current process and thread.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// Created during static initialization; for example, the name "Event" gives the pool tag
// characters "Even".
POBJECT_TYPE gEventType = Platform::CreateObjectType({"Event"});
POBJECT_TYPE gThreadType = Platform::CreateObjectType({"Thread"});
POBJECT_TYPE gProcessType = Platform::CreateObjectType({"Process"});

} // namespace

// Exported as pointers to the variables, so callers compare against *ExEventObjectType as with the
// kernel's exports.
POBJECT_TYPE* ExEventObjectType = &gEventType;
POBJECT_TYPE* PsThreadType = &gThreadType;
POBJECT_TYPE* PsProcessType = &gProcessType;

namespace Platform {

// Names shorter than four characters are padded with spaces ("Io" becomes "Io  "), and a null name
// gives four spaces. The type is never freed.
POBJECT_TYPE CreateObjectType(const ObjectTypeInfo& info)
{
    auto* type = new _OBJECT_TYPE{info, 0};
    char tag[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; i < 4 && info.name && info.name[i]; ++i) {
        tag[i] = info.name[i];
    }
    std::memcpy(&type->poolTag, tag, 4);
    return type;
}

// Returns null when the pool allocation fails. Otherwise the object starts with one reference and
// no handles, and the body is zeroed.
PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ObjectHeader) + bodySize,
                                         type->poolTag ? type->poolTag : kObjectTag);
    if (!memory) {
        return nullptr;
    }
    auto* header = new (memory) ObjectHeader{kObjectMagic, {1}, {0}, false, type};
    std::memset(static_cast<void*>(header + 1), 0, bodySize);
    return header + 1;
}

// Unlike CreateObject, this leaves the body's bytes as they are. ObfDereferenceObject never frees
// this storage.
PVOID InitializeEmbeddedObject(POBJECT_TYPE type, void* storage)
{
    auto* header = new (storage) ObjectHeader{kObjectMagic, {1}, {0}, true, type};
    return header + 1;
}

POBJECT_TYPE ObjectTypeOf(PVOID body)
{
    return HeaderOf(body, std::source_location::current())->type;
}

LONG_PTR ObjectReferenceCount(PVOID body)
{
    return HeaderOf(body, std::source_location::current())->references.load();
}

// Any negative value other than the two pseudo-handles counts as kernel: -3 is a kernel handle,
// while 4 is a process handle.
bool IsKernelHandle(HANDLE handle)
{
    auto value = reinterpret_cast<LONG_PTR>(handle);
    return value < 0 && handle != kCurrentProcess && handle != kCurrentThread;
}

namespace {

// The handle's own reference, and its entry in the table.
HANDLE EnterHandle(PVOID body, ObjectHeader* header, ACCESS_MASK grantedAccess, bool kernelHandle)
{
    // The handle's reference is taken before the entry becomes visible in the table, so a lookup
    // that finds the entry already finds the reference in place.
    header->references.fetch_add(1);
    Sim::HandleTable& table = kernelHandle ? Sim::KernelHandles() : Sim::CurrentProcess().Handles();
    return table.Insert(body, grantedAccess);
}

} // namespace

// Raises the handle count without checking it, even from zero, unlike InsertHandleWhileOpen.
NTSTATUS InsertHandle(PVOID body, ACCESS_MASK grantedAccess, bool kernelHandle, PHANDLE handle)
{
    ObjectHeader* header = HeaderOf(body, std::source_location::current());
    header->handles.fetch_add(1);
    *handle = EnterHandle(body, header, grantedAccess, kernelHandle);
    return STATUS_SUCCESS;
}

NTSTATUS InsertHandleWhileOpen(PVOID body, ACCESS_MASK grantedAccess, bool kernelHandle, PHANDLE handle)
{
    ObjectHeader* header = HeaderOf(body, std::source_location::current());
    // When the CAS fails, compare_exchange_weak reloads handles, so the zero test repeats on every
    // retry. If a close drops the count from 1 to 0 between the load and the CAS, the retry sees 0
    // and returns not found.
    LONG handles = header->handles.load();
    do {
        if (handles == 0) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    } while (!header->handles.compare_exchange_weak(handles, handles + 1));
    *handle = EnterHandle(body, header, grantedAccess, kernelHandle);
    return STATUS_SUCCESS;
}

// The entry leaves the table first, so no new lookup finds it. fetch_sub returns the previous
// count, and a value of 1 marks the last handle. The close procedure runs while the handle's
// reference still keeps the body alive.
NTSTATUS CloseHandleIn(Sim::HandleTable& table, HANDLE handle)
{
    Sim::HandleTable::Entry entry;
    if (!table.Remove(handle, &entry)) {
        return STATUS_INVALID_HANDLE;
    }
    ObjectHeader* header = HeaderOf(entry.object, std::source_location::current());
    if (header->handles.fetch_sub(1) == 1 && header->type->info.closeLastHandleProcedure) {
        header->type->info.closeLastHandleProcedure(entry.object);
    }
    ObfDereferenceObject(entry.object);
    return STATUS_SUCCESS;
}

} // namespace Platform

namespace {

// In user mode a kernel handle maps to no table, which callers report as STATUS_INVALID_HANDLE.
Sim::HandleTable* TableFor(HANDLE handle, KPROCESSOR_MODE mode)
{
    if (Platform::IsKernelHandle(handle)) {
        return mode == KernelMode ? &Sim::KernelHandles() : nullptr;
    }
    return &Sim::CurrentProcess().Handles();
}

} // namespace

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation,
                                   const std::source_location& where)
{
    Platform::CheckIrql("ObReferenceObjectByHandle", where);
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = nullptr;
    Sim::ThreadRecord& thread = Sim::RequireThread("ObReferenceObjectByHandle");
    // A null ObjectType accepts any type here as well as for table handles.
    if (Handle == kCurrentThread) {
        if (ObjectType && ObjectType != *PsThreadType) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        ObfReferenceObject(thread.object, where);
        *Object = thread.object;
        if (HandleInformation) {
            HandleInformation->GrantedAccess = THREAD_ALL_ACCESS;
            HandleInformation->HandleAttributes = 0;
        }
        return STATUS_SUCCESS;
    }
    if (Handle == kCurrentProcess) {
        // The process pseudo-handle never yields an object: a request for the process type gets
        // STATUS_NOT_SUPPORTED, and any other type, including null, gets a type mismatch.
        return ObjectType == *PsProcessType ? STATUS_NOT_SUPPORTED : STATUS_OBJECT_TYPE_MISMATCH;
    }
    Sim::HandleTable* table = TableFor(Handle, AccessMode);
    Sim::HandleTable::Entry entry;
    // The reference is taken under the table's lock, so a close on another thread cannot free
    // the object between the lookup and the reference.
    if (!table || !table->LookupAndReference(Handle, &entry)) {
        return STATUS_INVALID_HANDLE;
    }
    ObjectHeader* header = HeaderOf(entry.object, std::source_location::current());
    // Each failure after the lookup drops the reference the lookup took.
    if (ObjectType && header->type != ObjectType) {
        ObfDereferenceObject(entry.object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Generic rights are not mapped: a handle must hold the specific rights asked for.
    ACCESS_MASK wanted = DesiredAccess & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    // Kernel mode skips the rights check. Example: asking for GENERIC_READ | EVENT_MODIFY_STATE
    // leaves wanted = 0x2, and a handle granting only 0x1 gives 0x2 & ~0x1 = 0x2, so access is
    // denied.
    if (AccessMode == UserMode && (wanted & ~entry.access) != 0) {
        ObfDereferenceObject(entry.object);
        return STATUS_ACCESS_DENIED;
    }
    *Object = entry.object;
    if (HandleInformation) {
        HandleInformation->GrantedAccess = entry.access;
        HandleInformation->HandleAttributes = 0;
    }
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object, const std::source_location& where)
{
    Platform::CheckIrql("ObfReferenceObject", where);
    // Returns the count after the increment.
    return HeaderOf(Object, where)->references.fetch_add(1) + 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object, const std::source_location& where)
{
    Platform::CheckIrql("ObfDereferenceObject", where);
    ObjectHeader* header = HeaderOf(Object, where);
    // A result below zero means more releases than references, which is reported to the verifier.
    LONG_PTR remaining = header->references.fetch_sub(1) - 1;
    if (remaining < 0) {
        Platform::VerifierFail("REFERENCE_BY_POINTER", "object dereferenced more often than referenced",
                               where);
    }
    // On the last release the delete procedure runs first, then the magic is cleared. Only
    // pool-allocated headers are freed; embedded storage stays with its owner.
    if (remaining == 0) {
        if (header->type->info.deleteProcedure) {
            header->type->info.deleteProcedure(Object);
        }
        header->magic = 0;
        if (!header->embedded) {
            ExFreePoolWithTag(header, 0);
        }
    }
    return remaining;
}

NTSTATUS ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode, const std::source_location& where)
{
    Platform::CheckIrql("ObCloseHandle", where);
    Sim::HandleTable* table = TableFor(Handle, PreviousMode);
    if (!table) {
        return STATUS_INVALID_HANDLE;
    }
    return Platform::CloseHandleIn(*table, Handle);
}

// Closes with KernelMode as the previous mode, so kernel handles are accepted as well as the
// current process's handles.
NTSTATUS ZwClose(HANDLE Handle, const std::source_location& where)
{
    Platform::CheckIrql("ZwClose", where);
    return ObCloseHandle(Handle, KernelMode, where);
}
