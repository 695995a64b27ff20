// Conversions between the ANSI code page of the simulated machine and UTF-16.
#include "Platform/Win32/AnsiText.h"

namespace Platform {

std::u16string AnsiToUtf16(std::string_view text)
{
    std::u16string wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

std::string Utf16ToAnsi(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        narrow.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    }
    return narrow;
}

} // namespace Platform
