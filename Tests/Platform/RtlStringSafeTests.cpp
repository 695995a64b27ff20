// The safe-string routines: the printf conversions kernel code uses, truncation, and the copy,
// concatenate and length routines with their size checks.
#include "Platform/Nt/Rtl.h"
#include "Platform/Nt/WideString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// Converts a filled wide buffer to UTF-8, so expectations are plain strings and gtest never prints
// wide text.
std::string Utf8(const WCHAR* text)
{
    return Platform::Utf16ToUtf8(Platform::WideToU16(text));
}

struct PrintfCase
{
    const char* expected;
    // Fills the given buffer, sized in characters, and returns the routine's status.
    std::function<NTSTATUS(WCHAR*, size_t)> print;
};

TEST(RtlStringSafe, PrintfConversions)
{
    const WCHAR* nullWide = nullptr;
    // In these wide routines, %s, %ws and %ls take wide strings, while %S and %hs take narrow
    // ones. %03d is only a minimum width, so 1000 keeps all four digits. %hd narrows 70000 to
    // 70000 - 65536 = 4464. A negative * width left-justifies, and %.0d prints nothing for zero.
    const PrintfCase cases[] = {
        {"\\Device\\Vxwm4420001",
         [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"\\Device\\%s%03d", L"Vxwm4420", 1); }},
        {"\\DosDevices\\Vxwm4420123",
         [](WCHAR* b, size_t n) {
             return RtlStringCchPrintfW(b, n, L"\\DosDevices\\%s%03d", L"Vxwm4420", 123);
         }},
        {"Vxwm44201000",
         [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%s%03d", L"Vxwm4420", 1000); }},
        {"WaveOut0-1-2",
         [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"WaveOut%d-%d-%d", 0, 1, 2); }},
        {"a\\b\\c\\d",
         [](WCHAR* b, size_t n) {
             return RtlStringCchPrintfW(b, n, L"%s\\%s\\%ws\\%ls", L"a", L"b", L"c", L"d");
         }},
        {"narrow:abc", [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"narrow:%S", "abc"); }},
        {"hs:xyz", [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"hs:%hs", "xyz"); }},
        {"(null)", [nullWide](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%s", nullWide); }},
        {"-5 4294967295",
         [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%d %u", -5, 4294967295u); }},
        {"-2147483648", [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%i", INT32_MIN); }},
        {"[   42][42   ][+42][ 42]",
         [](WCHAR* b, size_t n) {
             return RtlStringCchPrintfW(b, n, L"[%5d][%-5d][%+d][% d]", 42, 42, 42, 42);
         }},
        {"-005 -0005 00042",
         [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%.3d %05d %05d", -5, -5, 42); }},
        {"ff FF 0xff 0X00FF 000000AB",
         [](WCHAR* b, size_t n) {
             return RtlStringCchPrintfW(b, n, L"%x %X %#x %#06X %08X", 255, 255, 255, 255, 0xAB);
         }},
        {"1099511627776 -1099511627776 ffffffffff",
         [](WCHAR* b, size_t n) {
             return RtlStringCchPrintfW(b, n, L"%I64u %lld %llx", 1ULL << 40, -(1LL << 40), 0xFFFFFFFFFFULL);
         }},
        {"18446744073709551615",
         [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%zu", SIZE_MAX); }},
        {"-7 4294967289 4464",
         [](WCHAR* b, size_t n) {
             return RtlStringCchPrintfW(b, n, L"%ld %lu %hd", (LONG)-7, (ULONG)-7, 70000);
         }},
        {"x y z",
         [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%c %C %wc", L'x', 'y', L'z'); }},
        {"100%", [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%d%%", 100); }},
        {"[ab][   abc][ab  ]",
         [](WCHAR* b, size_t n) {
             return RtlStringCchPrintfW(b, n, L"[%.2s][%6s][%-4s]", L"abcdef", L"abc", L"ab");
         }},
        {"[   7][7   ][007]",
         [](WCHAR* b, size_t n) {
             return RtlStringCchPrintfW(b, n, L"[%*d][%*d][%.*d]", 4, 7, -4, 7, 3, 7);
         }},
        {"[] [0]", [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"[%.0d] [%d]", 0, 0); }},
        {"K\xC3\xA4se", [](WCHAR* b, size_t n) { return RtlStringCchPrintfW(b, n, L"%s", L"K\u00e4se"); }},
    };
    for (const PrintfCase& c : cases) {
        SCOPED_TRACE(c.expected);
        WCHAR buffer[260];
        // 260 characters fit every case, so each one must succeed without being cut.
        EXPECT_EQ(c.print(buffer, ARRAYSIZE(buffer)), STATUS_SUCCESS);
        EXPECT_EQ(Utf8(buffer), c.expected);
    }
}

TEST(RtlStringSafe, PrintfTruncatesAndTerminates)
{
    WCHAR buffer[8];
    // Eight characters leave room for seven plus the terminator, so only the first seven remain,
    // ending just before the second backslash.
    EXPECT_EQ(RtlStringCchPrintfW(buffer, ARRAYSIZE(buffer), L"\\Device\\%s%03d", L"Vxwm4420", 1),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(buffer), "\\Device");

    // Exactly the room for the text and its terminator.
    EXPECT_EQ(RtlStringCchPrintfW(buffer, ARRAYSIZE(buffer), L"%s%d", L"abcd", 123), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(buffer), "abcd123");
    // %08d gives eight characters, one too many, so seven zeros remain.
    EXPECT_EQ(RtlStringCchPrintfW(buffer, ARRAYSIZE(buffer), L"%08d", 1), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(buffer), "0000000");

    // The byte-counted form holds whole characters: 9 bytes are 4 characters.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 9, L"Wave%d", 12), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(buffer), "Wav");
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), L"Wave%d", 12), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(buffer), "Wave12");
}

TEST(RtlStringSafe, PrintfRefusesBadSizesFormatsAndPointers)
{
    WCHAR buffer[8] = {L'#', L'#', 0};
    // A zero count is refused, and the buffer keeps its old content.
    EXPECT_EQ(RtlStringCchPrintfW(buffer, 0, L"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(static_cast<int>(buffer[0]), '#'); // nothing written into a zero-size buffer
    // One byte is less than one character, so this size counts as zero.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 1, L"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(static_cast<int>(buffer[0]), '#');
    EXPECT_EQ(RtlStringCchPrintfW(nullptr, 8, L"x"), STATUS_INVALID_PARAMETER);

    const size_t tooLarge = static_cast<size_t>(NTSTRSAFE_MAX_CCH) + 1;
    // A count above NTSTRSAFE_MAX_CCH is refused, yet the first character is still set to zero.
    EXPECT_EQ(RtlStringCchPrintfW(buffer, tooLarge, L"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(static_cast<int>(buffer[0]), 0);

    // An unknown conversion, a trailing %, the hh length and %f are each refused, and the buffer
    // is left as an empty string.
    for (const WCHAR* format : {L"%q", L"abc%", L"%hhd", L"%f"}) {
        SCOPED_TRACE(Utf8(format));
        buffer[0] = L'#';
        EXPECT_EQ(RtlStringCchPrintfW(buffer, ARRAYSIZE(buffer), format, 1), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(static_cast<int>(buffer[0]), 0);
    }
    // A null format is refused.
    EXPECT_EQ(RtlStringCchPrintfW(buffer, ARRAYSIZE(buffer), nullptr), STATUS_INVALID_PARAMETER);
}

TEST(RtlStringSafe, CopyAndCat)
{
    WCHAR buffer[8];
    EXPECT_EQ(RtlStringCchCopyW(buffer, ARRAYSIZE(buffer), L"Wave"), STATUS_SUCCESS);
    // "Wave" plus "In1" is seven characters, exactly filling the eight.
    EXPECT_EQ(RtlStringCchCatW(buffer, ARRAYSIZE(buffer), L"In1"), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(buffer), "WaveIn1");
    // With no room left, the append fails and the string stays as it was.
    EXPECT_EQ(RtlStringCchCatW(buffer, ARRAYSIZE(buffer), L"x"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(buffer), "WaveIn1");

    // The copy keeps the first seven characters and terminates them.
    EXPECT_EQ(RtlStringCchCopyW(buffer, ARRAYSIZE(buffer), L"Parameters"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(buffer), "Paramet");
    // 6 bytes are three characters: two copied plus the terminator.
    EXPECT_EQ(RtlStringCbCopyW(buffer, 6, L"Common"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(buffer), "Co");
    // With a size of 3, "Co" and its terminator already fill the buffer, so nothing is appended.
    EXPECT_EQ(RtlStringCchCatW(buffer, 3, L"m"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Utf8(buffer), "Co");

    EXPECT_EQ(RtlStringCchCopyW(buffer, 0, L"x"), STATUS_INVALID_PARAMETER);
    // A null source is refused, and the destination becomes an empty string.
    EXPECT_EQ(RtlStringCchCopyW(buffer, ARRAYSIZE(buffer), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(static_cast<int>(buffer[0]), 0);

    // A destination without a terminator inside its size is not a string of that buffer.
    WCHAR full[4] = {L'a', L'b', L'c', L'd'};
    // The append is refused, and the unterminated buffer is not written to.
    EXPECT_EQ(RtlStringCchCatW(full, ARRAYSIZE(full), L"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(static_cast<int>(full[3]), 'd');
}

TEST(RtlStringSafe, Length)
{
    size_t length = 99;
    EXPECT_EQ(RtlStringCchLengthW(L"Vxwm4420", NTSTRSAFE_MAX_CCH, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 8u);
    // A size of 9 covers eight characters plus their terminator.
    EXPECT_EQ(RtlStringCchLengthW(L"Vxwm4420", 9, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 8u);
    // With only 8 characters allowed, no terminator is found, so the call fails and sets the
    // length to 0.
    EXPECT_EQ(RtlStringCchLengthW(L"Vxwm4420", 8, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCchLengthW(nullptr, 8, &length), STATUS_INVALID_PARAMETER);
    // The length pointer may be null when only the check is wanted.
    EXPECT_EQ(RtlStringCchLengthW(L"", 1, nullptr), STATUS_SUCCESS);
    // A maximum above NTSTRSAFE_MAX_CCH is refused even for a short string.
    EXPECT_EQ(RtlStringCchLengthW(L"x", static_cast<size_t>(NTSTRSAFE_MAX_CCH) + 1, &length),
              STATUS_INVALID_PARAMETER);
}

} // namespace
