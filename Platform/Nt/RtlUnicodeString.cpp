// Counted UTF-16 strings (UNICODE_STRING): initialising, copying, appending and comparing.
#include "Platform/Nt/Rtl.h"

#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/WideString.h"

using Platform::IsWellFormed;
using Platform::ViewOf;

namespace {

// Bytes a destination can hold: MaximumLength in whole characters, none without a buffer.
USHORT Capacity(const UNICODE_STRING* s)
{
    // Masking the low bit keeps capacity to whole characters, so a MaximumLength of 7 gives 6
    // bytes (three characters). A null Buffer counts as no room, so callers never write through
    // it.
    return s->Buffer ? static_cast<USHORT>(s->MaximumLength & ~1u) : 0;
}

void TerminateIfRoom(PUNICODE_STRING s)
{
    // The zero goes just past Length only if MaximumLength holds one more character: with Length 6
    // and MaximumLength 8 it sets Buffer[3], but with MaximumLength 7 nothing is written.
    if (s->Buffer && static_cast<ULONG>(s->Length) + sizeof(WCHAR) <= s->MaximumLength) {
        s->Buffer[s->Length / sizeof(WCHAR)] = UNICODE_NULL;
    }
}

// The destination is checked before the empty case, so an empty append to a malformed destination
// still fails. A valid destination given nothing is left untouched, with no terminator written.
NTSTATUS Append(PUNICODE_STRING destination, const WCHAR* source, size_t chars)
{
    if (!IsWellFormed(destination)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (chars == 0) {
        return STATUS_SUCCESS;
    }
    size_t bytes = chars * sizeof(WCHAR);
    // Uses Capacity, so a null Buffer or an odd MaximumLength limits what fits. On failure nothing
    // is copied and Length is unchanged.
    if (destination->Length + bytes > Capacity(destination)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // memmove still copies correctly if the source overlaps the destination's buffer.
    memmove(reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}

// Upcases each unit when asked and returns the difference of the first unequal pair. If one string
// is a prefix of the other, the length difference decides, so "ab" against "abc" gives -1.
LONG Compare(std::u16string_view a, std::u16string_view b, BOOLEAN caseInSensitive)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        LONG ca = caseInSensitive ? Platform::UpcaseU16(a[i]) : a[i];
        LONG cb = caseInSensitive ? Platform::UpcaseU16(b[i]) : b[i];
        if (ca != cb) {
            return ca - cb;
        }
    }
    return static_cast<LONG>(a.size()) - static_cast<LONG>(b.size());
}

} // namespace

extern "C" {

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString,
                          const std::source_location& where)
{
    Platform::CheckIrql("RtlInitUnicodeString", where);
    if (!DestinationString) {
        return;
    }
    // The result points at the caller's text without copying it, so it is usable only while that
    // text is.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    // Caps the count so that Length plus the terminator still fits a USHORT MaximumLength. A
    // longer text is counted only up to this cap.
    constexpr size_t kMaxChars = (UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) / sizeof(WCHAR);
    size_t chars = Platform::U16LengthBounded(Platform::AsU16(SourceString), kMaxChars, nullptr);
    DestinationString->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    DestinationString->MaximumLength = static_cast<USHORT>(DestinationString->Length + sizeof(WCHAR));
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    Platform::CheckIrql("RtlCopyUnicodeString", std::source_location::current());
    if (!DestinationString) {
        return;
    }
    // ViewOf gives an empty view for a null source, so copying from null empties the destination.
    // A source longer than the destination's capacity is cut to fit, and no error is reported.
    std::u16string_view source = ViewOf(SourceString);
    size_t bytes = source.size() * sizeof(WCHAR);
    if (bytes > Capacity(DestinationString)) {
        bytes = Capacity(DestinationString);
    }
    if (bytes != 0) {
        memmove(DestinationString->Buffer, source.data(), bytes);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source,
                                  const std::source_location& where)
{
    Platform::CheckIrql("RtlAppendUnicodeToString", where);
    // A null Source has length 0, so a well-formed destination gets nothing appended and the call
    // succeeds.
    size_t chars = Platform::WideLength(Source);
    return Append(Destination, Source, chars);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source,
                                        const std::source_location& where)
{
    Platform::CheckIrql("RtlAppendUnicodeStringToString", where);
    // Source's Length is used directly as the count to copy, so the source must itself be well
    // formed.
    if (!IsWellFormed(Source)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Append(Destination, Source->Buffer, Source->Length / sizeof(WCHAR));
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive,
                             const std::source_location& where)
{
    Platform::CheckIrql("RtlCompareUnicodeString", where);
    return Compare(ViewOf(String1), ViewOf(String2), CaseInSensitive);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive,
                              const std::source_location& where)
{
    Platform::CheckIrql("RtlEqualUnicodeString", where);
    std::u16string_view a = ViewOf(String1);
    std::u16string_view b = ViewOf(String2);
    return a.size() == b.size() && Compare(a, b, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive,
                               const std::source_location& where)
{
    Platform::CheckIrql("RtlPrefixUnicodeString", where);
    std::u16string_view prefix = ViewOf(String1);
    std::u16string_view text = ViewOf(String2);
    // String1 is the prefix: it must be no longer than String2 and match String2's first units. An
    // empty String1 is therefore a prefix of anything.
    return prefix.size() <= text.size() &&
           Compare(prefix, text.substr(0, prefix.size()), CaseInSensitive) == 0;
}

} // extern "C"
