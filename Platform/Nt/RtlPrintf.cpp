// The wide printf engine behind RtlStringCchPrintfW and RtlStringCbPrintfW: the conversions
// kernel code uses, written out into a bounded buffer that is always left terminated.
#include "Platform/Nt/Rtl.h"

#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/WideString.h"

#include <cstdint>

namespace {

// Writes into dest[0 .. capacity-1), keeping the last unit for the terminator.
class Output
{
public:
    // limit_ is cch - 1, so the caller must pass a cch of at least 1. With a cch of 1 the limit is
    // 0: every Put overflows and only the terminator is written.
    Output(WCHAR* dest, size_t cch) : dest_(dest), limit_(cch - 1) {}

    // Once the buffer is full, Put keeps length_ at limit_ and records the overflow. Terminate
    // therefore always writes inside the buffer.
    void Put(WCHAR ch)
    {
        if (length_ < limit_) {
            dest_[length_++] = ch;
        } else {
            overflow_ = true;
        }
    }
    // Repeat stops at the first overflow, so a huge width such as 2147483647 does not loop over a
    // buffer that is already full.
    void Repeat(WCHAR ch, size_t count)
    {
        for (size_t i = 0; i < count && !overflow_; ++i) {
            Put(ch);
        }
    }
    void Terminate() { dest_[length_] = UNICODE_NULL; }
    // Reset empties the text but leaves overflow_ as it is. The caller uses Reset only on the
    // failure path, where the overflow is never reported.
    void Reset() { length_ = 0; }
    bool Overflow() const { return overflow_; }

private:
    WCHAR* dest_;
    size_t limit_;
    size_t length_ = 0;
    bool overflow_ = false;
};

// Default reads 32 bits. Short reads a promoted int and then narrows it to 16 bits. LongLong and
// SizeT both read 64 bits.
enum class Size
{
    Default,
    Short,
    Long,
    LongLong,
    SizeT
};

struct Field
{
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    Size size = Size::Default;
    bool wide = false;   // h/l/w chose the character width explicitly
    bool narrow = false; //
};

// Counts read from digits saturate at this limit instead of wrapping. For example, "99999999999"
// becomes 2147483647.
constexpr size_t kMaxField = NTSTRSAFE_MAX_CCH;

// Reads a decimal number or '*'; false when nothing is there.
bool ReadCount(const WCHAR*& p, va_list& args, size_t* value, bool* negative)
{
    *negative = false;
    // '*' takes an int argument. The magnitude is negated through int64_t, so -2147483648 gives
    // 2147483648.
    if (*p == L'*') {
        ++p;
        int v = va_arg(args, int);
        *negative = v < 0;
        *value = v < 0 ? static_cast<size_t>(-static_cast<int64_t>(v)) : static_cast<size_t>(v);
        return true;
    }
    // With no digits there is no count; Convert then treats a bare '.' as precision 0.
    if (*p < L'0' || *p > L'9') {
        return false;
    }
    size_t v = 0;
    while (*p >= L'0' && *p <= L'9') {
        v = v * 10 + static_cast<size_t>(*p - L'0');
        if (v > kMaxField) {
            v = kMaxField;
        }
        ++p;
    }
    *value = v;
    return true;
}

// The layout is spaces, prefix, zeros, body, or with '-' it is prefix, zeros, body, spaces. For
// example, width 8 with prefix "-", 2 zeros and body "42" gives "   -0042".
void PutPadded(Output& out, const Field& field, const WCHAR* prefix, size_t prefixLength, const WCHAR* body,
               size_t bodyLength, size_t zeros)
{
    size_t content = prefixLength + zeros + bodyLength;
    size_t pad = field.width > content ? field.width - content : 0;
    if (!field.left) {
        out.Repeat(L' ', pad);
    }
    for (size_t i = 0; i < prefixLength; ++i) {
        out.Put(prefix[i]);
    }
    out.Repeat(L'0', zeros);
    for (size_t i = 0; i < bodyLength && !out.Overflow(); ++i) {
        out.Put(body[i]);
    }
    if (field.left) {
        out.Repeat(L' ', pad);
    }
}

void PutInteger(Output& out, Field field, WCHAR conversion, va_list& args)
{
    bool isSigned = conversion == L'd' || conversion == L'i';
    uint64_t magnitude;
    bool negative = false;
    if (isSigned) {
        int64_t v;
        switch (field.size) {
        case Size::LongLong:
        case Size::SizeT:
            v = va_arg(args, int64_t);
            break;
        case Size::Short:
            // An int is narrowed to 16 bits, so 70000 prints as 4464.
            v = static_cast<int16_t>(va_arg(args, int));
            break;
        default:
            v = va_arg(args, int32_t);
            break;
        }
        negative = v < 0;
        // Negation is done in unsigned arithmetic, so INT64_MIN gives 9223372036854775808 without
        // signed overflow.
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
        switch (field.size) {
        case Size::LongLong:
        case Size::SizeT:
            magnitude = va_arg(args, uint64_t);
            break;
        case Size::Short:
            magnitude = static_cast<uint16_t>(va_arg(args, unsigned int));
            break;
        default:
            magnitude = va_arg(args, uint32_t);
            break;
        }
    }

    const char* digitSet = conversion == L'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = (conversion == L'x' || conversion == L'X') ? 16 : 10;
    // 24 units cover the 20 decimal digits of the largest 64-bit value.
    WCHAR digits[24];
    size_t count = 0;
    // Precision 0 with a value of 0 prints no digits. For example, "%.0d" with 0 gives only the
    // width padding.
    if (!(field.hasPrecision && field.precision == 0 && magnitude == 0)) {
        uint64_t v = magnitude;
        // Digits come out least significant first and are reversed into body. For example, 255 in
        // hex gives f, f, which becomes "ff".
        do {
            digits[count++] = static_cast<WCHAR>(digitSet[v % base]);
            v /= base;
        } while (v != 0);
    }
    WCHAR body[24];
    for (size_t i = 0; i < count; ++i) {
        body[i] = digits[count - 1 - i];
    }

    WCHAR prefix[2];
    size_t prefixLength = 0;
    // A minus sign wins over '+', and '+' wins over a space. Both apply only to d and i. "0x" or
    // "0X" is added only for hex with '#' and a nonzero value.
    if (negative) {
        prefix[prefixLength++] = L'-';
    } else if (isSigned && field.plus) {
        prefix[prefixLength++] = L'+';
    } else if (isSigned && field.space) {
        prefix[prefixLength++] = L' ';
    } else if (base == 16 && field.alternate && magnitude != 0) {
        prefix[prefixLength++] = L'0';
        prefix[prefixLength++] = conversion;
    }

    // A precision overrides the '0' flag, and '-' disables the '0' flag. For example, "%05d" with
    // -42 has a prefix of 1 and a count of 2, so it gets 2 zeros and prints "-0042".
    size_t zeros = 0;
    if (field.hasPrecision) {
        zeros = field.precision > count ? field.precision - count : 0;
    } else if (field.zero && !field.left && field.width > prefixLength + count) {
        zeros = field.width - prefixLength - count;
    }
    PutPadded(out, field, prefix, prefixLength, body, count, zeros);
}

// When neither pointer is given, the text is "(null)". A precision limits how far the text is
// scanned, so a string does not need a terminator within that many units. The '0' flag pads
// strings with zeros.
void PutText(Output& out, const Field& field, const WCHAR* wide, const char* narrow)
{
    if (!wide && !narrow) {
        narrow = "(null)";
    }
    size_t limit = field.hasPrecision ? field.precision : kMaxField;
    size_t length = 0;
    if (wide) {
        while (length < limit && wide[length] != 0) {
            ++length;
        }
    } else {
        while (length < limit && narrow[length] != 0) {
            ++length;
        }
    }
    size_t pad = field.width > length ? field.width - length : 0;
    WCHAR padding = field.zero && !field.left ? L'0' : L' ';
    if (!field.left) {
        out.Repeat(padding, pad);
    }
    for (size_t i = 0; i < length && !out.Overflow(); ++i) {
        // Narrow bytes go through unsigned char, so byte 0xE9 becomes U+00E9 and not a negative
        // value.
        out.Put(wide ? wide[i] : static_cast<WCHAR>(static_cast<unsigned char>(narrow[i])));
    }
    if (field.left) {
        out.Repeat(L' ', pad);
    }
}

// A precision of 1 makes PutText stop after the single character. A zero character would measure 0
// in PutText, so it is written directly instead. It then ends the visible string early, even
// though output continues after it.
void PutCharacter(Output& out, const Field& field, WCHAR ch)
{
    WCHAR text[2] = {ch, 0};
    Field single = field;
    single.hasPrecision = true;
    single.precision = 1;
    if (ch == 0) {
        // A zero character is written as itself; pad around an empty text.
        size_t pad = field.width > 1 ? field.width - 1 : 0;
        if (!field.left) {
            out.Repeat(L' ', pad);
        }
        out.Put(0);
        if (field.left) {
            out.Repeat(L' ', pad);
        }
        return;
    }
    PutText(out, single, text, nullptr);
}

// Parses and writes one conversion after '%'; false for one outside the supported set.
bool Convert(Output& out, const WCHAR*& p, va_list& args)
{
    // Flags may come in any order and may repeat.
    Field field;
    for (;; ++p) {
        if (*p == L'-') {
            field.left = true;
        } else if (*p == L'+') {
            field.plus = true;
        } else if (*p == L' ') {
            field.space = true;
        } else if (*p == L'#') {
            field.alternate = true;
        } else if (*p == L'0') {
            field.zero = true;
        } else {
            break;
        }
    }
    bool negative;
    // A negative '*' width means left justification with the width's magnitude.
    if (ReadCount(p, args, &field.width, &negative) && negative) {
        field.left = true;
    }
    if (*p == L'.') {
        ++p;
        field.hasPrecision = true;
        if (!ReadCount(p, args, &field.precision, &negative)) {
            field.precision = 0;
        } else if (negative) {
            field.hasPrecision = false; // a negative precision counts as none
        }
    }

    // I64 and ll are tested before l so that they are not read as l. w acts like l.
    if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
        field.size = Size::LongLong;
        p += 3;
    } else if (p[0] == L'l' && p[1] == L'l') {
        field.size = Size::LongLong;
        p += 2;
    } else if (*p == L'l' || *p == L'w') {
        field.size = Size::Long;
        field.wide = true;
        ++p;
    } else if (*p == L'h') {
        field.size = Size::Short;
        field.narrow = true;
        ++p;
    } else if (*p == L'z') {
        field.size = Size::SizeT;
        ++p;
    }

    WCHAR conversion = *p;
    // A format that ends right after '%', its flags or its size prefix fails.
    if (conversion == 0) {
        return false;
    }
    ++p;
    switch (conversion) {
    case L'd':
    case L'i':
    case L'u':
    case L'x':
    case L'X':
        PutInteger(out, field, conversion, args);
        return true;
    case L's':
    case L'S': {
        // %s is wide unless h is given, and %S is narrow unless l or w is given. So %hs is narrow
        // and %lS is wide.
        bool narrowText = field.narrow || (conversion == L'S' && !field.wide);
        if (narrowText) {
            PutText(out, field, nullptr, va_arg(args, const char*));
        } else {
            PutText(out, field, va_arg(args, const WCHAR*), nullptr);
        }
        return true;
    }
    case L'c':
    case L'C': {
        bool narrowChar = field.narrow || (conversion == L'C' && !field.wide);
        // A character argument arrives promoted to int.
        int v = va_arg(args, int);
        PutCharacter(out, field,
                     narrowChar ? static_cast<WCHAR>(static_cast<unsigned char>(v)) : static_cast<WCHAR>(v));
        return true;
    }
    // Any flags or width given with %% are ignored.
    case L'%':
        out.Put(L'%');
        return true;
    // A conversion outside the set, such as %f or %p, fails.
    default:
        return false;
    }
}

} // namespace

// va_copy leaves argList unchanged for the caller. For example, with cchDest 4 and the format
// "hello", the output is "hel", terminated, and the call returns STATUS_BUFFER_OVERFLOW.
extern "C" NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat,
                                         va_list argList)
{
    Platform::CheckIrql("RtlStringCchVPrintfW", std::source_location::current());
    if (!pszDest || cchDest == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // cchDest is at least 1 here, so the destination is terminated before the call is refused.
    if (cchDest > NTSTRSAFE_MAX_CCH || !pszFormat) {
        pszDest[0] = UNICODE_NULL;
        return STATUS_INVALID_PARAMETER;
    }
    Output out(pszDest, cchDest);
    va_list args;
    va_copy(args, argList);
    const WCHAR* p = pszFormat;
    NTSTATUS status = STATUS_SUCCESS;
    // Output stops at the first overflow, so later conversions read no further arguments.
    while (*p != 0 && !out.Overflow()) {
        if (*p != L'%') {
            out.Put(*p++);
            continue;
        }
        ++p;
        if (!Convert(out, p, args)) {
            // Partial output is discarded, so a bad format leaves an empty string.
            // STATUS_INVALID_PARAMETER then takes precedence over any overflow.
            out.Reset();
            status = STATUS_INVALID_PARAMETER;
            break;
        }
    }
    va_end(args);
    out.Terminate();
    if (NT_SUCCESS(status) && out.Overflow()) {
        status = STATUS_BUFFER_OVERFLOW;
    }
    return status;
}
