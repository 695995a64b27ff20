// Helpers shared by the registry routines: the IRQL rule, argument checks, key handles and the
// information layouts.
#include "Platform/Nt/RegistryInternal.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/IrqlRules.h"

#include "Platform/Nt/Ke.h"
#include "Platform/Nt/WideString.h"

#include <cstring>
#include <string>

namespace Platform::Registry {

// Answers whatever CheckIrql answers for the given routine name.
bool CheckPassive(const char* routine, const std::source_location& where)
{
    return CheckIrql(routine, where);
}

// Refuses a counted string that is not well formed, and one whose length in UTF-16 units is above
// maxChars; a key name of exactly 255 units passes with a limit of 255.
NTSTATUS ReadName(const UNICODE_STRING* name, size_t maxChars, std::u16string_view* text)
{
    if (!IsWellFormed(name)) {
        return STATUS_INVALID_PARAMETER;
    }
    *text = ViewOf(name);
    return text->size() <= maxChars ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// For example, with length 20, fixedSize 12, one part at offset 12 of size 16 and required 28: the
// header is copied, room is 8, so 8 bytes of the part are copied. *resultLength becomes 28 and the
// answer is STATUS_BUFFER_OVERFLOW.
NTSTATUS WriteLayout(PVOID buffer, ULONG length, const void* header, ULONG fixedSize,
                     std::initializer_list<LayoutPart> parts, ULONG required, PULONG resultLength)
{
    *resultLength = required;
    if (length < fixedSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    UCHAR* out = static_cast<UCHAR*>(buffer);
    memcpy(out, header, fixedSize);
    for (const LayoutPart& part : parts) {
        // A part that is empty or starts past the buffer is skipped; a part that starts inside the
        // buffer is cut at the buffer's end.
        if (part.size == 0 || part.offset >= length) {
            continue;
        }
        ULONG room = length - part.offset;
        memcpy(out + part.offset, part.data, part.size < room ? part.size : room);
    }
    return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

} // namespace Platform::Registry
