// Host side of the object manager: object types of the simulated kernel, object creation and
// the handle tables that the platform's routines and the simulation share.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Ob.h"

namespace Sim {
class HandleTable;
}

namespace Platform {

// Describes an object type of the simulated kernel.
struct ObjectTypeInfo
{
    const char* name;
    // Called when the last reference goes, before the body is freed.
    void (*deleteProcedure)(PVOID body) = nullptr;
    // Called when the last handle to the object is closed (the object may live on).
    void (*closeLastHandleProcedure)(PVOID body) = nullptr;
};

// Registers an object type; the returned value lives as long as the process.
POBJECT_TYPE CreateObjectType(const ObjectTypeInfo& info);
// Allocates a zeroed object body of the type with one reference held by the caller.
PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize);
// An object whose header and body lie in storage the caller owns: kEmbeddedObjectHeaderBytes of
// header, then the body. One reference is the caller's; the storage must outlive every other
// reference (the caller checks ObjectReferenceCount before it lets the storage go).
constexpr SIZE_T kEmbeddedObjectHeaderBytes = 32;
PVOID InitializeEmbeddedObject(POBJECT_TYPE type, void* storage);
POBJECT_TYPE ObjectTypeOf(PVOID body);
LONG_PTR ObjectReferenceCount(PVOID body);
// Enters a handle to the object in the current process's handle table (or the kernel's
// table when kernelHandle is set); the handle holds its own reference.
NTSTATUS InsertHandle(PVOID body, ACCESS_MASK grantedAccess, bool kernelHandle, PHANDLE handle);
// As InsertHandle, but only while the object still has a handle: once its last handle has closed
// (its closeLastHandleProcedure runs or is about to) STATUS_OBJECT_NAME_NOT_FOUND. For an object
// found in a table whose entry that procedure removes under the table's lock: called under the
// lock, it never revives an object on its way out of the table.
NTSTATUS InsertHandleWhileOpen(PVOID body, ACCESS_MASK grantedAccess, bool kernelHandle, PHANDLE handle);
// Closes a handle of the given table: the last handle to an object runs the type's
// closeLastHandleProcedure, then the handle's reference is dropped.
NTSTATUS CloseHandleIn(Sim::HandleTable& table, HANDLE handle);
bool IsKernelHandle(HANDLE handle);

} // namespace Platform
