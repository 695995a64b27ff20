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
