// Basic types of the NT kernel interfaces, in the 64-bit Windows data model (LLP64):
// LONG and ULONG are 32 bits, pointers and ULONG_PTR 64 bits, WCHAR is a UTF-16 unit
// (the host build compiles with a 16-bit wchar_t).
#pragma once

#include <stddef.h>
#include <stdint.h>

// WCHAR below is wchar_t, so the two-byte size checked here is what makes UNICODE_STRING byte
// lengths count two per character: a Length of 10 holds five characters.
static_assert(sizeof(wchar_t) == 2, "the host build must be compiled with -fshort-wchar");
// PVOID, HANDLE, ULONG_PTR and SIZE_T all take this pointer width, so each is 8 bytes in the
// structures below.
static_assert(sizeof(void*) == 8, "the host build follows the 64-bit Windows data model");

#define VOID void
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef CHAR CCHAR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
// The fixed-width types keep LONG and ULONG at 32 bits even on a host whose own long is 64 bits.
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG;
typedef LONGLONG* PLONGLONG;
typedef uint64_t ULONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR KAFFINITY;
// BOOLEAN is one byte, compared against TRUE (1) and FALSE (0) rather than C++ bool.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef wchar_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
// Handles are plain pointer-sized values; the object manager treats negative values as kernel
// handles and -1 and -2 as pseudo-handles.
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
// NTSTATUS is signed, following the NT convention that negative values report errors.
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define FASTCALL
#define POINTER_ALIGNMENT         alignas(8)
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define ANYSIZE_ARRAY             1

// The anonymous struct and u name the same two halves of QuadPart. On a little-endian host,
// LowPart holds the low 32 bits: QuadPart 0x100000002 reads as LowPart 2, HighPart 1.
typedef union _LARGE_INTEGER
{
    struct
    {
        ULONG LowPart;
        LONG HighPart;
    };
    struct
    {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// The unsigned counterpart of LARGE_INTEGER, with the same layout but an unsigned HighPart.
typedef union _ULARGE_INTEGER
{
    struct
    {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct
    {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Nodes of circular doubly linked lists: a head's Flink is the first entry and its Blink the last,
// and an empty head points to itself both ways.
typedef struct _LIST_ENTRY
{
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _UNICODE_STRING
{
    // For L"abc" with room for a terminator, Length is 6 and MaximumLength 8.
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _OBJECT_ATTRIBUTES
{
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT          0x00000002L
#define OBJ_PERMANENT        0x00000010L
#define OBJ_EXCLUSIVE        0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF           0x00000080L
#define OBJ_KERNEL_HANDLE    0x00000200L

// The do/while(0) lets the macro stand as one statement after an unbraced if.
// SecurityQualityOfService is always set to NULL, whatever the caller passes.
#define InitializeObjectAttributes(p, n, a, r, s)                                                            \
    do {                                                                                                     \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                             \
        (p)->RootDirectory = (r);                                                                            \
        (p)->Attributes = (a);                                                                               \
        (p)->ObjectName = (n);                                                                               \
        (p)->SecurityDescriptor = (s);                                                                       \
        (p)->SecurityQualityOfService = NULL;                                                                \
    } while (0)

// Status and Pointer share storage, so writing one overwrites the other. Information carries a
// routine-specific extra result.
typedef struct _IO_STATUS_BLOCK
{
    union
    {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// Processor modes.
enum _MODE
{
    // KernelMode is the mode in which the object manager lets kernel handles be looked up and
    // closed.
    KernelMode = 0,
    UserMode = 1,
    MaximumMode
};
typedef enum _MODE MODE;

// IRQLs of the x64 kernel.
#define PASSIVE_LEVEL  0
#define LOW_LEVEL      0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL     15

// Access rights.
#define DELETE                   0x00010000L
#define READ_CONTROL             0x00020000L
#define SYNCHRONIZE              0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL      0x001F0000L
#define GENERIC_READ             0x80000000L
#define GENERIC_WRITE            0x40000000L
#define GENERIC_EXECUTE          0x20000000L
#define GENERIC_ALL              0x10000000L
#define EVENT_QUERY_STATE        0x0001
#define EVENT_MODIFY_STATE       0x0002
// Combined value: 0x000F0000 | 0x00100000 | 0x3 gives 0x001F0003.
#define EVENT_ALL_ACCESS         (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define THREAD_TERMINATE         0x0001
#define THREAD_QUERY_INFORMATION 0x0040
// Combined value: 0x000F0000 | 0x00100000 | 0xFFFF gives 0x001FFFFF.
#define THREAD_ALL_ACCESS        (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// offsetof rather than a member of a null pointer, which the undefined-behaviour sanitizer reports.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
// Valid only on real arrays: a pointer argument yields sizeof(pointer) / sizeof(element) instead
// of a count.
#define ARRAYSIZE(a)                            (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a)                        ARRAYSIZE(a)

// Doubly linked lists, as the kernel's inline helpers define them.
inline void InitializeListHead(PLIST_ENTRY head)
{
    // An empty list is a head linked to itself; IsListEmpty tests exactly that.
    head->Flink = head->Blink = head;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head)
{
    return head->Flink == head;
}
// Unlinks entry without touching its own links, and returns TRUE when the list is left empty. Only
// with the head alone remaining are the two neighbours the same node.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// On an empty list this returns the head itself and leaves the list unchanged, so callers check
// IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
// The old last entry is read from head->Blink before head->Blink is overwritten; in the other
// order the new entry would be linked to itself.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY prev = head->Blink;
    entry->Flink = head;
    entry->Blink = prev;
    prev->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY next = head->Flink;
    entry->Flink = next;
    entry->Blink = head;
    next->Blink = entry;
    head->Flink = entry;
}
