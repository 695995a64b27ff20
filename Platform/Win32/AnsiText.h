// The simulated machine's ANSI code page for the "A" forms of Win32 routines: bytes 0x00-0xFF
// are the first 256 Unicode characters (Latin-1); a character beyond them becomes '?', as a
// best-fit conversion without a mapping would give.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"

#include <string>
#include <string_view>

namespace Platform {

std::u16string AnsiToUtf16(std::string_view text);
std::string Utf16ToAnsi(std::u16string_view text);
// A null-terminated argument; a null pointer gives an empty text.
inline std::u16string AnsiArgument(LPCSTR text)
{
    return text ? AnsiToUtf16(text) : std::u16string();
}

} // namespace Platform
