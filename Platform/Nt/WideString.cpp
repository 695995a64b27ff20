// UTF-16 helpers for host code: lengths, views of counted strings, UTF-8 conversion and
// case-insensitive comparison.
#include "Platform/Nt/WideString.h"

namespace Platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t ch)
{
    return ch >= 0xD800 && ch <= 0xDBFF;
}
bool IsLowSurrogate(char32_t ch)
{
    return ch >= 0xDC00 && ch <= 0xDFFF;
}

// Encodes one code point in one to four bytes by its range; U+00E9, for example, gives 0xC3 0xA9.
// Callers pass no surrogates and nothing above U+10FFFF.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A code point from U+10000 up becomes a pair built from the high and low ten bits of its offset:
// U+1F600 gives 0xD83D 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

} // namespace

size_t U16Length(const char16_t* text)
{
    if (!text) {
        return 0;
    }
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// Unlike U16Length, there is no null check, and text must be readable up to limit units or the
// first zero. A zero exactly at text[limit] is never read, so "abc" with limit 3 reports not
// terminated.
size_t U16LengthBounded(const char16_t* text, size_t limit, bool* terminated)
{
    size_t n = 0;
    while (n < limit && text[n] != 0) {
        ++n;
    }
    if (terminated) {
        *terminated = n < limit;
    }
    return n;
}

bool IsWellFormed(const UNICODE_STRING* text)
{
    // An odd MaximumLength passes; only Length must be even.
    return text && text->Length % 2 == 0 && text->Length <= text->MaximumLength &&
           (text->Buffer || text->Length == 0);
}

std::u16string_view ViewOf(const UNICODE_STRING* text)
{
    if (!text || !text->Buffer) {
        return {};
    }
    // With Length 7 and MaximumLength 5, five bytes remain and the view holds two characters.
    size_t bytes = text->Length <= text->MaximumLength ? text->Length : text->MaximumLength;
    return std::u16string_view(AsU16(text->Buffer), bytes / sizeof(WCHAR));
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t ch = text[i];
        // A high surrogate joins the next unit only if that unit is a low surrogate: 0xD83D 0xDE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Any other surrogate becomes U+FFFD.
        if (IsHighSurrogate(ch) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            ch = 0x10000 + ((ch - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(ch) || IsLowSurrogate(ch)) {
            ch = kReplacement;
        }
        AppendUtf8(out, ch);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // Each UTF-16 unit comes from at least one input byte (a four-byte sequence gives two units),
    // so the output never exceeds this reservation.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t extra;
        char32_t cp;
        char32_t minimum;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, minimum = 0x10000;
        } else {
            // Continuation bytes 0x80 to 0xBF and leads from 0xF8 up cannot start a sequence, and
            // each becomes one U+FFFD.
            out += static_cast<char16_t>(kReplacement);
            ++i;
            continue;
        }
        size_t taken = 1;
        bool ok = true;
        // Reads the continuation bytes. At a missing or non-continuation byte, taken stops at that
        // byte's index, so the byte is not consumed.
        for (; taken <= extra; ++taken) {
            if (i + taken >= text.size() || (static_cast<unsigned char>(text[i + taken]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
        }
        // minimum rejects overlong forms, such as C0 80 decoding to 0, which is below 0x80.
        // Encoded surrogates such as ED A0 80 (0xD800) are refused too, and each rejected sequence
        // gives one U+FFFD.
        if (!ok || cp < minimum || cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
            out += static_cast<char16_t>(kReplacement);
            i += taken; // the lead and the continuation bytes read; a bad byte starts anew
            continue;
        }
        AppendUtf16(out, cp);
        i += taken;
    }
    return out;
}

std::u16string UpcaseU16(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& ch : out) {
        ch = UpcaseU16(ch);
    }
    return out;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int ca = UpcaseU16(a[i]);
        int cb = UpcaseU16(b[i]);
        if (ca != cb) {
            return ca - cb;
        }
    }
    // Unlike the counted-string Compare, equal leading parts of different length give -1 or 1
    // rather than the length difference.
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

} // namespace Platform
