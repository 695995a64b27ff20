// The configuration registry as kernel code reaches it: keys opened by object attributes,
// values queried in the platform's information layouts, enumeration, deletion and flushing.
// Served by the simulated machine's registry store, which survives a reboot of the machine.
#pragma once

#include "Platform/Nt/NtStatus.h"
#include "Platform/Nt/NtTypes.h"
#include "Platform/Nt/Ob.h"
#include "Platform/Nt/RegistryTypes.h"
#include "Platform/Nt/VerifierReport.h"

// ---- Status codes of the registry -------------------------------------------------------

#ifndef STATUS_OBJECT_PATH_SYNTAX_BAD
#define STATUS_OBJECT_PATH_SYNTAX_BAD ((NTSTATUS)0xC000003BL)
#endif
#ifndef STATUS_CANNOT_DELETE
#define STATUS_CANNOT_DELETE ((NTSTATUS)0xC0000121L)
#endif
#ifndef STATUS_KEY_DELETED
#define STATUS_KEY_DELETED ((NTSTATUS)0xC000017CL)
#endif
#ifndef STATUS_CHILD_MUST_BE_VOLATILE
#define STATUS_CHILD_MUST_BE_VOLATILE ((NTSTATUS)0xC0000181L)
#endif

// ---- Information layouts ----------------------------------------------------------------

typedef enum _KEY_VALUE_INFORMATION_CLASS
{
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
    KeyValueFullInformationAlign64 = 3,
    KeyValuePartialInformationAlign64 = 4,
    KeyValueLayerInformation = 5,
    MaxKeyValueInfoClass
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION
{
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// The data follows the name at DataOffset, which is FIELD_OFFSET(Name) plus the name's length
// rounded up to a multiple of 4.
typedef struct _KEY_VALUE_FULL_INFORMATION
{
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION
{
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) == 12 &&
              sizeof(KEY_VALUE_BASIC_INFORMATION) == 16);
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20 &&
              sizeof(KEY_VALUE_FULL_INFORMATION) == 24);
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 &&
              sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

typedef enum _KEY_INFORMATION_CLASS
{
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
    KeyCachedInformation = 4,
    KeyFlagsInformation = 5,
    KeyVirtualizationInformation = 6,
    KeyHandleTagsInformation = 7,
    KeyTrustInformation = 8,
    KeyLayerInformation = 9,
    MaxKeyInfoClass
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION
{
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

// Lengths are in bytes; the class name lies at ClassOffset (the offset of Class).
typedef struct _KEY_FULL_INFORMATION
{
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

static_assert(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) == 16 && sizeof(KEY_BASIC_INFORMATION) == 24);
static_assert(FIELD_OFFSET(KEY_FULL_INFORMATION, Class) == 44 && sizeof(KEY_FULL_INFORMATION) == 48);

// ---- Routines ---------------------------------------------------------------------------
//
// PASSIVE_LEVEL only; a call above it is a verifier failure. Names are resolved without regard
// to case: absolute names start with "\Registry" (keys under "\Registry\Machine" and
// "\Registry\User"), relative ones are resolved from ObjectAttributes->RootDirectory, a key
// handle. Key names are at most 255 characters, value names at most 16383, value data at most
// 1 MB. Bad arguments (null pointers, malformed counted strings, unknown information classes)
// are refused with a status. A handle to a deleted key answers STATUS_KEY_DELETED.
//
// Queries and enumerations store in *ResultLength the size the whole answer needs and answer
// STATUS_BUFFER_TOO_SMALL when Length does not reach the fixed part of the layout (nothing is
// written) and STATUS_BUFFER_OVERFLOW when the fixed part fits but the rest does not (the fixed
// part and as much of the rest as fits are written).

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                   PLATFORM_WHERE);
// Opens the key or creates it; its parent must exist (else STATUS_OBJECT_NAME_NOT_FOUND).
// CreateOptions: REG_OPTION_NON_VOLATILE or REG_OPTION_VOLATILE (subkeys of a volatile key must
// be volatile). Disposition (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition,
                     PLATFORM_WHERE);
// Deletes a key without subkeys; its handles stay open until closed.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle, PLATFORM_WHERE);
// Writes the registry to the machine's disk.
NTSTATUS ZwFlushKey(HANDLE KeyHandle, PLATFORM_WHERE);
// Subkeys in the order of their upper-cased names; KeyBasicInformation or KeyFullInformation.
// STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength, PLATFORM_WHERE);

// An empty ValueName names the key's default value.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength, PLATFORM_WHERE);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize, PLATFORM_WHERE);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, PLATFORM_WHERE);
// Values in the order in which they were first set; STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength, PLATFORM_WHERE);
