// Host helpers for UTF-16 text. The host build's WCHAR is a 16-bit wchar_t, but the C and C++
// libraries' wide-character functions assume a 32-bit one, so host code keeps UTF-16 text in
// std::u16string and converts with these helpers. Interfaces take char16_t so that no object
// refers to a library symbol built for the other wchar_t.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/NtTypes.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Platform {

static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR must be a UTF-16 code unit");

inline const char16_t* AsU16(const WCHAR* text)
{
    return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* AsU16(WCHAR* text)
{
    return reinterpret_cast<char16_t*>(text);
}
inline const WCHAR* AsWide(const char16_t* text)
{
    return reinterpret_cast<const WCHAR*>(text);
}
inline WCHAR* AsWide(char16_t* text)
{
    return reinterpret_cast<WCHAR*>(text);
}

// Characters before the terminating zero.
size_t U16Length(const char16_t* text);
inline size_t WideLength(const WCHAR* text)
{
    return U16Length(AsU16(text));
}
// Characters before the terminating zero, but at most `limit`; `*terminated` tells whether a
// zero was found within the limit.
size_t U16LengthBounded(const char16_t* text, size_t limit, bool* terminated);

// The zero-terminated text as a string (empty for a null pointer).
inline std::u16string WideToU16(const WCHAR* text)
{
    return text ? std::u16string(AsU16(text), U16Length(AsU16(text))) : std::u16string();
}

// The characters of a counted string. A null or malformed string (odd length, Length above
// MaximumLength, no buffer) yields only what can be read safely: Length is clamped to
// MaximumLength and rounded down to whole characters; no buffer gives an empty view.
std::u16string_view ViewOf(const UNICODE_STRING* text);
// Tells whether a counted string is well formed: even Length not above MaximumLength, and a
// buffer whenever Length is not zero.
bool IsWellFormed(const UNICODE_STRING* text);

// UTF-8 <-> UTF-16. Ill-formed input (bad UTF-8 sequences, unpaired surrogates) becomes
// U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Case folding as the platform does it for names: one UTF-16 unit to its upper case.
char16_t UpcaseU16(char16_t ch);
std::u16string UpcaseU16(std::u16string_view text);
// Compares case-insensitively: < 0, 0 or > 0.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

} // namespace Platform
