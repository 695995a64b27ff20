// CString and its formatter. The formatter is our own: the host may not call the C library's
// wide-character functions (they assume a 32-bit wchar_t), and both builds must format alike.
#include "AfxString.h"

#include <cstdio>
#include <cstring>

namespace {

// Copies WCHAR units up to the first null into char16_t, one unit for one unit; a null pointer
// gives an empty string.
std::u16string FromWide(LPCWSTR text)
{
    std::u16string out;
    if (text != nullptr) {
        for (; *text != 0; ++text) {
            out.push_back(static_cast<char16_t>(*text));
        }
    }
    return out;
}

char16_t Upper(char16_t c)
{
    // Only ASCII a–z are raised; every other character, accented letters included, is unchanged.
    // CompareNoCase inherits this.
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// The flags, width, precision and length of one conversion; -1 means that no width or no precision
// was given.
struct FormatField
{
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = -1, precision = -1;
    int length = 0; // 0 int, 1 short/narrow, 2 long/wide, 3 64-bit, 4 size_t
};

// Pads body to the field width; zeros go after a sign or radix prefix of prefixLength characters.
void Pad(std::u16string& out, const std::u16string& body, const FormatField& s, char16_t fill = u' ',
         size_t prefixLength = 0)
{
    // pad is the width minus the body's length, or 0: width 6 with "-42" gives 3. Zero fill with
    // prefixLength 1 gives "-00042", and left justification always pads with spaces: "-42   ".
    int pad = s.width > static_cast<int>(body.size()) ? s.width - static_cast<int>(body.size()) : 0;
    if (s.left) {
        out += body;
        out.append(pad, u' ');
    } else if (fill == u'0') {
        out.append(body, 0, prefixLength);
        out.append(pad, u'0');
        out.append(body, prefixLength);
    } else {
        out.append(pad, fill);
        out += body;
    }
}

// The digits come most significant first, and the do-while makes 0 give "0": 255 in base 16 gives
// "ff".
std::u16string Digits(unsigned long long v, unsigned base, bool upper)
{
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string d;
    do {
        d.insert(d.begin(), static_cast<char16_t>(set[v % base]));
        v /= base;
    } while (v != 0);
    return d;
}

} // namespace

std::u16string Afx::FormatV(LPCWSTR format, va_list args)
{
    std::u16string out;
    // A null format gives an empty result.
    if (format == nullptr) {
        return out;
    }
    // A '%' at the very end stops the loop at the null and is dropped from the output.
    for (const WCHAR* p = format; *p != 0; ++p) {
        if (*p != L'%') {
            out.push_back(static_cast<char16_t>(*p));
            continue;
        }
        ++p;
        FormatField s;
        // Flags may come in any order and may repeat.
        for (;; ++p) {
            if (*p == L'-')
                s.left = true;
            else if (*p == L'+')
                s.plus = true;
            else if (*p == L' ')
                s.space = true;
            else if (*p == L'0')
                s.zero = true;
            else if (*p == L'#')
                s.alt = true;
            else
                break;
        }
        if (*p == L'*') {
            // A width read from the arguments that is negative means left justification, as in
            // printf.
            s.width = va_arg(args, int);
            if (s.width < 0) {
                s.left = true;
                s.width = -s.width;
            }
            ++p;
        } else {
            // Width starts at -1, so the first digit replaces it: "12" gives 1, then 1 × 10 + 2 =
            // 12.
            for (; *p >= L'0' && *p <= L'9'; ++p)
                s.width = (s.width < 0 ? 0 : s.width * 10) + (*p - L'0');
        }
        if (*p == L'.') {
            ++p;
            // A '.' with no digits means precision 0; a negative precision from '*' stays negative
            // and counts as none.
            s.precision = 0;
            if (*p == L'*') {
                s.precision = va_arg(args, int);
                ++p;
            } else {
                for (; *p >= L'0' && *p <= L'9'; ++p)
                    s.precision = s.precision * 10 + (*p - L'0');
            }
        }
        // "ll" is tested before "l", and "I64" before a bare "I", so the longer modifiers win.
        if (*p == L'h') {
            s.length = 1;
            ++p;
        } else if (*p == L'l' && p[1] == L'l') {
            s.length = 3;
            p += 2;
        } else if (*p == L'l' || *p == L'w') {
            s.length = 2;
            ++p;
        } else if (*p == L'I' && p[1] == L'6' && p[2] == L'4') {
            s.length = 3;
            p += 3;
        } else if (*p == L'z' || *p == L'I') {
            s.length = 4;
            ++p;
        }
        const WCHAR conv = *p;
        // A format that ends inside a conversion stops the output there.
        if (conv == 0) {
            break;
        }
        switch (conv) {
        case L'%':
            out.push_back(u'%');
            break;
        case L'd':
        case L'i': {
            // The argument is read by its promoted type; 'h' values arrive as int and are cut down
            // to short below.
            long long v = s.length == 3   ? va_arg(args, long long)
                          : s.length == 4 ? static_cast<long long>(va_arg(args, ptrdiff_t))
                          : s.length == 2 ? va_arg(args, long)
                                          : va_arg(args, int);
            if (s.length == 1)
                v = static_cast<short>(v);
            // Subtracting from 0ULL keeps the smallest long long exact: -9223372036854775808 gives
            // 9223372036854775808.
            unsigned long long mag =
                v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            std::u16string d = Digits(mag, 10, false);
            // The precision pads the digits with zeros before the sign is added: "%.3d" of 7 gives
            // "007".
            if (s.precision >= 0 && static_cast<int>(d.size()) < s.precision)
                d.insert(0, s.precision - d.size(), u'0');
            if (v < 0)
                d.insert(d.begin(), u'-');
            else if (s.plus)
                d.insert(d.begin(), u'+');
            else if (s.space)
                d.insert(d.begin(), u' ');
            // The sign's length tells Pad to put zero fill after the sign.
            size_t sign = (v < 0 || s.plus || s.space) ? 1 : 0;
            // Zero fill applies only when right-justified with no precision: "%05d" of -42 gives
            // "-0042".
            Pad(out, d, s, s.zero && !s.left && s.precision < 0 ? u'0' : u' ', sign);
            break;
        }
        case L'u':
        case L'x':
        case L'X':
        case L'o': {
            unsigned long long v = s.length == 3   ? va_arg(args, unsigned long long)
                                   : s.length == 4 ? va_arg(args, size_t)
                                   : s.length == 2 ? va_arg(args, unsigned long)
                                                   : va_arg(args, unsigned int);
            if (s.length == 1)
                v = static_cast<unsigned short>(v);
            // 'u' is decimal, 'o' octal, and 'x' and 'X' hexadecimal.
            unsigned base = conv == L'u' ? 10 : conv == L'o' ? 8 : 16;
            std::u16string d = Digits(v, base, conv == L'X');
            if (s.precision >= 0 && static_cast<int>(d.size()) < s.precision)
                d.insert(0, s.precision - d.size(), u'0');
            size_t prefix = 0;
            // '#' adds "0x" or "0X" only to nonzero hexadecimal; here it does nothing for octal.
            if (s.alt && base == 16 && v != 0) {
                d.insert(0, conv == L'X' ? u"0X" : u"0x");
                prefix = 2;
            }
            // The prefix length puts zero fill after "0x": "%#06x" of 255 gives "0x00ff".
            Pad(out, d, s, s.zero && !s.left && s.precision < 0 ? u'0' : u' ', prefix);
            break;
        }
        case L'p': {
            FormatField ps = s;
            // A pointer always shows twice sizeof(void*) uppercase hex digits (16 with 8-byte
            // pointers); the width and '-' apply, but the zero flag does not.
            ps.precision = static_cast<int>(sizeof(void*) * 2);
            std::u16string d = Digits(reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, true);
            d.insert(0, ps.precision - d.size(), u'0');
            Pad(out, d, s);
            break;
        }
        case L'c':
        case L'C': {
            // 'h' always means a narrow argument, 'C' is narrow unless 'l' or 'w' is given, and
            // 'c' is wide unless 'h' is given.
            bool narrow = s.length == 1 || (conv == L'C' && s.length != 2);
            int v = va_arg(args, int);
            std::u16string d(1, narrow ? static_cast<char16_t>(static_cast<unsigned char>(v))
                                       : static_cast<char16_t>(v));
            Pad(out, d, s);
            break;
        }
        case L's':
        case L'S': {
            bool narrow = s.length == 1 || (conv == L'S' && s.length != 2);
            std::u16string d;
            if (narrow) {
                const char* t = va_arg(args, const char*);
                // A null string prints as "(null)", in either width.
                for (const char* c = t ? t : "(null)"; *c != 0; ++c)
                    d.push_back(static_cast<unsigned char>(*c));
            } else {
                LPCWSTR t = va_arg(args, LPCWSTR);
                d = t ? FromWide(t) : u"(null)";
            }
            // The precision cuts the string: "%.3s" of "abcdef" gives "abc".
            if (s.precision >= 0 && static_cast<int>(d.size()) > s.precision)
                d.resize(s.precision);
            // Characters, strings and pointers are always padded with spaces.
            Pad(out, d, s);
            break;
        }
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G': {
            // Narrow printf formats floating point the same in both builds.
            char conversion[32];
            int n = 0;
            conversion[n++] = '%';
            if (s.left)
                conversion[n++] = '-';
            if (s.plus)
                conversion[n++] = '+';
            if (s.space)
                conversion[n++] = ' ';
            if (s.zero)
                conversion[n++] = '0';
            if (s.alt)
                conversion[n++] = '#';
            conversion[n++] = '*';
            conversion[n++] = '.';
            conversion[n++] = '*';
            conversion[n++] = static_cast<char>(conv);
            conversion[n] = 0;
            char buffer[512];
            // No precision becomes 6 and no width becomes 0; length modifiers are ignored, output
            // past 511 characters is cut by snprintf, and each byte is widened to one code unit.
            std::snprintf(buffer, sizeof buffer, conversion, s.width < 0 ? 0 : s.width,
                          s.precision < 0 ? 6 : s.precision, va_arg(args, double));
            for (const char* c = buffer; *c != 0; ++c)
                out.push_back(static_cast<unsigned char>(*c));
            break;
        }
        // No argument is consumed: "%q" prints as "%q".
        default: // an unknown conversion is copied as written
            out.push_back(u'%');
            out.push_back(static_cast<char16_t>(conv));
            break;
        }
    }
    return out;
}

CString::CString(LPCWSTR text, int length)
{
    // Exactly `length` units are copied, embedded nulls included; a null text or a length of 0 or
    // less gives an empty string.
    for (int i = 0; text != nullptr && i < length; ++i) {
        text_.push_back(static_cast<char16_t>(text[i]));
    }
}

// A repeat count of 0 or less gives an empty string.
CString::CString(WCHAR ch, int repeat) : text_(repeat > 0 ? repeat : 0, static_cast<char16_t>(ch)) {}

void CString::Assign(LPCWSTR text)
{
    text_ = FromWide(text);
}

WCHAR CString::GetAt(int index) const
{
    // An index out of range answers 0 rather than failing; SetAt ignores one.
    return index >= 0 && index < GetLength() ? static_cast<WCHAR>(text_[index]) : 0;
}

void CString::SetAt(int index, WCHAR ch)
{
    if (index >= 0 && index < GetLength()) {
        text_[index] = static_cast<char16_t>(ch);
    }
}

CString& CString::operator+=(const CString& other)
{
    text_ += other.text_;
    return *this;
}

CString& CString::operator+=(WCHAR ch)
{
    text_.push_back(static_cast<char16_t>(ch));
    return *this;
}

CString operator+(const CString& a, const CString& b)
{
    CString r(a);
    r += b;
    return r;
}

int CString::Compare(LPCWSTR other) const
{
    std::u16string o = FromWide(other);
    // Compares by code unit value and answers only -1, 0 or 1.
    return text_ < o ? -1 : (text_ == o ? 0 : 1);
}

int CString::CompareNoCase(LPCWSTR other) const
{
    CString a(*this), b(other);
    return a.MakeUpper().Compare(b.MakeUpper());
}

CString CString::Left(int count) const
{
    // The count is clamped: Left(-1) gives "", and Left(100) of "abc" gives "abc".
    count = count < 0 ? 0 : (count > GetLength() ? GetLength() : count);
    return CString(Data(), count);
}

CString CString::Right(int count) const
{
    count = count < 0 ? 0 : (count > GetLength() ? GetLength() : count);
    return CString(Data() + GetLength() - count, count);
}

CString CString::Mid(int first, int count) const
{
    // First is clamped and a negative or oversized count takes the rest: Mid(1) of "abcd" gives
    // "bcd", and Mid(1, 2) gives "bc".
    first = first < 0 ? 0 : (first > GetLength() ? GetLength() : first);
    int rest = GetLength() - first;
    count = (count < 0 || count > rest) ? rest : count;
    return CString(Data() + first, count);
}

int CString::Find(WCHAR ch, int start) const
{
    // A start at or past the end answers -1, so nothing is found in an empty string.
    if (start < 0 || start >= GetLength())
        return -1;
    size_t at = text_.find(static_cast<char16_t>(ch), start);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(LPCWSTR sub, int start) const
{
    // Here start may equal the length, so an empty sub at the end is found at the length.
    if (start < 0 || start > GetLength())
        return -1;
    size_t at = text_.find(FromWide(sub), start);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

CString& CString::Trim()
{
    // Only space, tab, carriage return and line feed are trimmed, from both ends, in place.
    auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    size_t b = 0, e = text_.size();
    while (b < e && space(text_[b]))
        ++b;
    while (e > b && space(text_[e - 1]))
        --e;
    text_ = text_.substr(b, e - b);
    return *this;
}

CString& CString::MakeUpper()
{
    for (char16_t& c : text_)
        c = Upper(c);
    return *this;
}

void CString::FormatV(LPCWSTR format, va_list args)
{
    // Replaces the content; AppendFormat adds to it instead.
    text_ = Afx::FormatV(format, args);
}

void CString::Format(LPCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    text_ = Afx::FormatV(format, args);
    va_end(args);
}

void CString::AppendFormat(LPCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    text_ += Afx::FormatV(format, args);
    va_end(args);
}

void CString::Format(UINT formatId, ...)
{
    CString format;
    // A missing string resource leaves the content unchanged.
    if (!format.LoadString(formatId)) {
        return;
    }
    va_list args;
    va_start(args, formatId);
    text_ = Afx::FormatV(format, args);
    va_end(args);
}

BOOL CString::LoadString(UINT id)
{
    return LoadString(GetModuleHandleW(nullptr), id);
}

BOOL CString::LoadString(HINSTANCE instance, UINT id)
{
    // A zero buffer size asks LoadStringW for a read-only pointer to the resource's text.
    LPCWSTR text = nullptr;
    // The resource text is not null-terminated, so it is copied by its length; a missing or empty
    // string answers FALSE and leaves the content as it was.
    int length = ::LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr) {
        return FALSE;
    }
    *this = CString(text, length);
    return TRUE;
}

LPWSTR CString::GetBuffer(int minLength)
{
    if (minLength > GetLength()) {
        // The buffer grows with zeros to minLength and never shrinks; the pointer holds only until
        // the string next changes.
        text_.resize(minLength);
    }
    return reinterpret_cast<LPWSTR>(text_.data());
}

void CString::ReleaseBuffer(int newLength)
{
    // A negative length means the text ends at its first null: GetBuffer(260) followed by writing
    // "abc" gives length 3.
    if (newLength < 0) {
        size_t n = 0;
        while (n < text_.size() && text_[n] != 0)
            ++n;
        newLength = static_cast<int>(n);
    }
    // A length above the current length is ignored, so ReleaseBuffer can only shorten.
    if (newLength <= GetLength()) {
        text_.resize(newLength);
    }
}
