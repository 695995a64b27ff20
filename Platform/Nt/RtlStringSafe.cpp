// The safe-string routines over zero-terminated UTF-16 buffers of a known size: copy,
// concatenate, measure and the printf wrappers.
#include "Platform/Nt/Rtl.h"

#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/WideString.h"

namespace {

// Validates a destination of cchDest characters; terminates it at once when it has room but the
// call is refused for another reason.
NTSTATUS CheckDestination(PWSTR dest, size_t cchDest)
{
    if (!dest || cchDest == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (cchDest > NTSTRSAFE_MAX_CCH) {
        dest[0] = UNICODE_NULL;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

size_t BytesToChars(size_t cbDest)
{
    // Sizes above the largest valid one stay above it after the division.
    return cbDest > NTSTRSAFE_MAX_CCH * sizeof(WCHAR) ? static_cast<size_t>(NTSTRSAFE_MAX_CCH) + 1
                                                      : cbDest / sizeof(WCHAR);
}

// Copies src into dest (room for cchDest characters with the terminator).
NTSTATUS CopyInto(PWSTR dest, size_t cchDest, PCWSTR src)
{
    size_t i = 0;
    while (i + 1 < cchDest && src[i] != 0) {
        dest[i] = src[i];
        ++i;
    }
    dest[i] = UNICODE_NULL;
    return src[i] == 0 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

} // namespace

extern "C" {

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    Platform::CheckIrql("RtlStringCchPrintfW", std::source_location::current());
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    Platform::CheckIrql("RtlStringCbPrintfW", std::source_location::current());
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCchVPrintfW(pszDest, BytesToChars(cbDest), pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    Platform::CheckIrql("RtlStringCchCopyW", std::source_location::current());
    NTSTATUS status = CheckDestination(pszDest, cchDest);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!pszSrc) {
        pszDest[0] = UNICODE_NULL;
        return STATUS_INVALID_PARAMETER;
    }
    return CopyInto(pszDest, cchDest, pszSrc);
}

NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    Platform::CheckIrql("RtlStringCbCopyW", std::source_location::current());
    return RtlStringCchCopyW(pszDest, BytesToChars(cbDest), pszSrc);
}

NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    Platform::CheckIrql("RtlStringCchCatW", std::source_location::current());
    if (!pszDest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    bool terminated = false;
    size_t length = Platform::U16LengthBounded(Platform::AsU16(pszDest), cchDest, &terminated);
    if (!terminated) {
        // Not a string of this buffer: leave it as it is.
        return STATUS_INVALID_PARAMETER;
    }
    if (!pszSrc) {
        return STATUS_INVALID_PARAMETER;
    }
    return CopyInto(pszDest + length, cchDest - length, pszSrc);
}

NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    Platform::CheckIrql("RtlStringCchLengthW", std::source_location::current());
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    size_t length = 0;
    if (psz && cchMax <= NTSTRSAFE_MAX_CCH) {
        bool terminated = false;
        length = Platform::U16LengthBounded(Platform::AsU16(psz), cchMax, &terminated);
        if (terminated) {
            status = STATUS_SUCCESS;
        } else {
            length = 0;
        }
    }
    if (pcchLength) {
        *pcchLength = length;
    }
    return status;
}

} // extern "C"
