// What the registry routines share: the IRQL rule, argument checks, key handles and the writing
// of the information layouts.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Registry.h"
#include "Platform/Nt/RegistryStore.h"

#include <initializer_list>
#include <memory>
#include <source_location>
#include <string_view>

namespace Platform::Registry {

// Reports a call above PASSIVE_LEVEL to the verifier; false when the call must not go on.
bool CheckPassive(const char* routine, const std::source_location& where);

// Reads a counted name: STATUS_INVALID_PARAMETER for a null or malformed string or one longer
// than maxChars.
NTSTATUS ReadName(const UNICODE_STRING* name, size_t maxChars, std::u16string_view* text);

// The key a handle refers to (a kernel handle, or one of the current process).
NTSTATUS ReferenceKey(HANDLE handle, std::shared_ptr<Key>* key);

// One variable part of an information layout, written at `offset` from the start.
struct LayoutPart
{
    ULONG offset;
    const void* data;
    ULONG size;
};

// Writes a layout whose fixed part (the first fixedSize bytes of `header`) is followed by the
// parts, `required` bytes in all. Sets *resultLength to `required`; STATUS_BUFFER_TOO_SMALL
// when the fixed part does not fit, STATUS_BUFFER_OVERFLOW when only some of the rest fits.
NTSTATUS WriteLayout(PVOID buffer, ULONG length, const void* header, ULONG fixedSize,
                     std::initializer_list<LayoutPart> parts, ULONG required, PULONG resultLength);

inline ULONG ByteLength(std::u16string_view text)
{
    return static_cast<ULONG>(text.size() * sizeof(char16_t));
}

} // namespace Platform::Registry
