// Object manager: reference-counted objects with a type, handle tables per process, and the
// reference by handle with its type and access checks.
#pragma once

#include "Platform/Nt/Ke.h"

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION
{
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// The object types a driver can name, as the kernel exports them.
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* CmKeyObjectType;

// A kernel handle (OBJ_KERNEL_HANDLE) is valid in every process, and only in kernel mode; any
// other handle only in the process whose table holds it.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation, PLATFORM_WHERE);
LONG_PTR ObfReferenceObject(PVOID Object, PLATFORM_WHERE);
LONG_PTR ObfDereferenceObject(PVOID Object, PLATFORM_WHERE);
#define ObReferenceObject(Object)   ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
NTSTATUS ZwClose(HANDLE Handle, PLATFORM_WHERE);
NTSTATUS ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode, PLATFORM_WHERE);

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
POBJECT_TYPE ObjectTypeOf(PVOID body);
LONG_PTR ObjectReferenceCount(PVOID body);
// Enters a handle to the object in the current process's handle table (or the kernel's
// table when kernelHandle is set); the handle holds its own reference.
NTSTATUS InsertHandle(PVOID body, ACCESS_MASK grantedAccess, bool kernelHandle, PHANDLE handle);
// Closes a handle of the given table: the last handle to an object runs the type's
// closeLastHandleProcedure, then the handle's reference is dropped.
NTSTATUS CloseHandleIn(Sim::HandleTable& table, HANDLE handle);
bool IsKernelHandle(HANDLE handle);

} // namespace Platform
