// Run-time library: counted UTF-16 strings, the safe-string routines and the memory helpers,
// with the platform's names, types and semantics.
#pragma once

#include "Platform/Nt/NtStatus.h"
#include "Platform/Nt/NtTypes.h"
#include "Platform/Nt/VerifierReport.h"

#include <stdarg.h>
#include <stddef.h>
#include <string.h>

// ---- Memory -----------------------------------------------------------------------------

#define RtlZeroMemory(Destination, Length)         memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill)   memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Source1, Source2, Length)   (!memcmp((Source1), (Source2), (Length)))

// Number of leading bytes that are equal in both blocks.
inline SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    const UCHAR* a = static_cast<const UCHAR*>(Source1);
    const UCHAR* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// ---- Counted strings --------------------------------------------------------------------

#define UNICODE_NULL             ((WCHAR)0)
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)
#define UNICODE_STRING_MAX_CHARS (32767)

// A counted string over a literal: RTL_CONSTANT_STRING(L"text").
#define RTL_CONSTANT_STRING(s)                                                                               \
    {                                                                                                        \
        (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s)                                  \
    }

// The routines take their arguments as the platform documents them. Strings that are malformed
// (odd Length, Length above MaximumLength, no buffer) are read only as far as is safe; routines
// that answer a status refuse them with STATUS_INVALID_PARAMETER.
extern "C" {

// Points the string at Source (not copied). Length excludes the terminator; MaximumLength
// includes it. A null Source gives an empty string without a buffer. A text too long for a
// counted string is cut to the longest length that fits.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString, PLATFORM_WHERE);

// Copies as much of Source as fits in Destination's MaximumLength and terminates the copy when
// there is room. A null Source sets Destination's Length to 0.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);

// Append to Destination; STATUS_BUFFER_TOO_SMALL (Destination unchanged) when the result would
// not fit in MaximumLength. The result is terminated when there is room for the terminator.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source, PLATFORM_WHERE);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source, PLATFORM_WHERE);

// < 0, 0 or > 0 as String1 sorts before, equal to or after String2.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive,
                             PLATFORM_WHERE);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive,
                              PLATFORM_WHERE);
// TRUE when String1 is a prefix of String2.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive,
                               PLATFORM_WHERE);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter, PLATFORM_WHERE);

} // extern "C"

// ---- Safe-string routines ---------------------------------------------------------------

#define NTSTRSAFE_MAX_CCH 2147483647
typedef WCHAR* NTSTRSAFE_PWSTR;
typedef const WCHAR* NTSTRSAFE_PCWSTR;
typedef CHAR* NTSTRSAFE_PSTR;
typedef const CHAR* NTSTRSAFE_PCSTR;

// Every routine checks its sizes: 0 or above NTSTRSAFE_MAX_CCH characters is
// STATUS_INVALID_PARAMETER. Whenever a destination has room, it is left terminated: a result
// that does not fit is cut and terminated and the routine answers STATUS_BUFFER_OVERFLOW.
// Null pointers are refused with STATUS_INVALID_PARAMETER.
//
// Formatting follows the kernel's wide printf: %s, %ws and %ls take a wide string and %S and %hs
// a narrow one; %c, %wc and %lc a wide character and %C and %hc a narrow one; %d %i %u %x %X
// take integers with the flags - + space # 0, a width and a precision (either may be *), and the
// size prefixes h, l (32 bits), ll and I64 (64 bits), z (size_t); %% is a percent sign. A
// conversion outside this set is STATUS_INVALID_PARAMETER. Narrow text is widened byte by byte.
extern "C" {

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat,
                              va_list argList);
NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc);
NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc);
NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc);
// Length without the terminator; STATUS_INVALID_PARAMETER (length 0) when no terminator lies
// within cchMax characters. pcchLength is optional.
NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength);

} // extern "C"
