// Counted strings (UNICODE_STRING), upper-casing and the memory helpers.
#include "Platform/Nt/Rtl.h"
#include "Platform/Nt/WideString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Converts a counted string to UTF-8 through a view of its counted characters, so assertions and
// trace messages can compare it with plain literals.
std::string Text(const UNICODE_STRING& s)
{
    return Platform::Utf16ToUtf8(Platform::ViewOf(&s));
}

TEST(RtlUnicodeString, InitPointsAtTheTextWithItsLengths)
{
    UNICODE_STRING s;
    const WCHAR text[] = L"Parameters";
    RtlInitUnicodeString(&s, text);
    EXPECT_TRUE(s.Buffer == text);
    // Ten characters at two bytes each give a Length of 20. MaximumLength adds the two-byte
    // terminator, giving 22.
    EXPECT_EQ(s.Length, 20);
    EXPECT_EQ(s.MaximumLength, 22);

    // A null source yields an empty string with no buffer.
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_TRUE(s.Buffer == nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);

    // A text longer than a counted string can hold is cut to the longest that fits.
    std::vector<WCHAR> longText(40000, L'x');
    // 39999 characters plus the terminator need 79998 bytes, which is more than a counted string
    // can describe.
    longText.back() = 0;
    RtlInitUnicodeString(&s, longText.data());
    EXPECT_EQ(s.Length, UNICODE_STRING_MAX_BYTES - 2);
    EXPECT_EQ(s.MaximumLength, UNICODE_STRING_MAX_BYTES);
}

TEST(RtlUnicodeString, ConstantStringCountsTheLiteral)
{
    UNICODE_STRING s = RTL_CONSTANT_STRING(L"Common");
    EXPECT_EQ(s.Length, 12);
    EXPECT_EQ(s.MaximumLength, 14);
    EXPECT_EQ(Text(s), "Common");
}

TEST(RtlUnicodeString, CopyFitsTruncatesAndTerminatesWhenThereIsRoom)
{
    UNICODE_STRING source = RTL_CONSTANT_STRING(L"Vxwm4420");
    WCHAR buffer[16];
    // The '#' filler shows whether a terminator was written after the copied text.
    for (WCHAR& ch : buffer) {
        ch = L'#';
    }
    // 16 WCHARs give 32 bytes, and the 8-character source needs 16 bytes, so there is room for a
    // terminator at buffer[8].
    UNICODE_STRING dest{0, sizeof(buffer), buffer};
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(dest.Length, 16);
    EXPECT_EQ(Text(dest), "Vxwm4420");
    EXPECT_EQ(static_cast<int>(buffer[8]), 0);

    // Exactly full: no terminator is written past MaximumLength.
    for (WCHAR& ch : buffer) {
        ch = L'#';
    }
    // A MaximumLength of 8 bytes holds 4 characters. The copy fills it exactly, and buffer[4]
    // keeps its '#'.
    dest = {0, 8, buffer};
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(dest.Length, 8);
    EXPECT_EQ(Text(dest), "Vxwm");
    EXPECT_EQ(static_cast<int>(buffer[4]), '#');

    // An odd MaximumLength holds only whole characters.
    dest = {0, 7, buffer};
    RtlCopyUnicodeString(&dest, &source);
    // 7 bytes round down to 6 bytes, which is 3 characters ("Vxw").
    EXPECT_EQ(dest.Length, 6);

    // A null source empties the destination.
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);
}

TEST(RtlUnicodeString, AppendFitsOrLeavesTheDestinationUnchanged)
{
    WCHAR buffer[12] = {};
    UNICODE_STRING dest{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"Param"), STATUS_SUCCESS);
    UNICODE_STRING tail = RTL_CONSTANT_STRING(L"eters");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &tail), STATUS_SUCCESS);
    EXPECT_EQ(Text(dest), "Parameters");
    // After two appends of 10 bytes each, Length is 20 of 24 bytes, so the terminator still fits
    // at buffer[10].
    EXPECT_EQ(static_cast<int>(buffer[10]), 0);

    // Two more characters would need 24 bytes, the terminator does not have to fit.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"XY"), STATUS_SUCCESS);
    EXPECT_EQ(dest.Length, 24);
    // One more character would need 26 bytes, which is more than 24. The call fails and Length
    // stays at 24.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"Z"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dest.Length, 24);
    // A null text appends nothing and still succeeds.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, nullptr), STATUS_SUCCESS);
}

TEST(RtlUnicodeString, MalformedStringsAreRefusedOrReadOnlyAsFarAsIsSafe)
{
    WCHAR buffer[4] = {L'a', L'b', L'c', L'd'};
    // The three bad strings have, in turn, an odd Length, a Length beyond MaximumLength, and a
    // nonzero Length with no buffer.
    UNICODE_STRING oddLength{3, 8, buffer};
    UNICODE_STRING tooLong{40, 8, buffer};
    UNICODE_STRING noBuffer{4, 4, nullptr};
    WCHAR target[8] = {};
    UNICODE_STRING good{0, sizeof(target), target};
    for (UNICODE_STRING* bad : {&oddLength, &tooLong, &noBuffer}) {
        // Appending to a copy keeps the originals intact for the read checks below.
        UNICODE_STRING copy = *bad;
        EXPECT_EQ(RtlAppendUnicodeToString(&copy, L"x"), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(RtlAppendUnicodeStringToString(&good, bad), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(good.Length, 0);

    // Comparisons and copies read at most MaximumLength, in whole characters.
    UNICODE_STRING a = RTL_CONSTANT_STRING(L"a");
    UNICODE_STRING abcd = RTL_CONSTANT_STRING(L"abcd");
    // Length 3 is read as one whole character, "a".
    EXPECT_TRUE(RtlEqualUnicodeString(&oddLength, &a, FALSE));
    // Length 40 is read only up to MaximumLength 8, which is "abcd".
    EXPECT_TRUE(RtlEqualUnicodeString(&tooLong, &abcd, FALSE));
    // A string without a buffer reads as empty, so it sorts before "a".
    EXPECT_LT(RtlCompareUnicodeString(&noBuffer, &a, FALSE), 0);
    RtlCopyUnicodeString(&good, &tooLong);
    EXPECT_EQ(Text(good), "abcd");
}

// sign is the expected sign of the comparison of a with b. prefix is whether a is expected to be a
// prefix of b.
struct CompareCase
{
    const WCHAR* a;
    const WCHAR* b;
    bool caseInsensitive;
    int sign;
    bool prefix;
};

TEST(RtlUnicodeString, CompareEqualAndPrefix)
{
    const CompareCase cases[] = {
        {L"Common", L"Common", false, 0, true}, {L"Common", L"COMMON", false, 1, false},
        {L"Common", L"COMMON", true, 0, true},  {L"Com", L"Common", false, -1, true},
        {L"Common", L"Com", false, 1, false},   {L"abc", L"abd", true, -1, false},
        {L"", L"x", false, -1, true},           {L"\u00e4bc", L"\u00c4BC", true, 0, true},
        {L"Zeta", L"alpha", true, 1, false},    {L"Zeta", L"alpha", false, -1, false},
    };
    for (const CompareCase& c : cases) {
        UNICODE_STRING a;
        UNICODE_STRING b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        SCOPED_TRACE(Text(a) + " vs " + Text(b));
        LONG result = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        // The result is reduced to -1, 0 or 1. Case-sensitively, 'Z' (0x5A) sorts before 'a'
        // (0x61), giving -1. Case-insensitively, Z against A gives 1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive) != FALSE, c.sign == 0);
        // The first argument is tested as a prefix of the second. "Com" is a prefix of "Common",
        // and the empty string is a prefix of anything.
        EXPECT_EQ(RtlPrefixUnicodeString(&a, &b, c.caseInsensitive) != FALSE, c.prefix);
    }
}

TEST(RtlUnicodeString, UpcaseFollowsTheSimpleCaseMappings)
{
    // Each pair is an input and its expected upper case. The last row lists characters that are
    // expected to come back unchanged.
    const std::pair<char16_t, char16_t> cases[] = {
        {u'a', u'A'},           {u'z', u'Z'},           {u'A', u'A'},           {u'1', u'1'},
        {u'\u00e4', u'\u00c4'}, {u'\u00ff', u'\u0178'}, {u'\u0101', u'\u0100'}, {u'\u0100', u'\u0100'},
        {u'\u03b1', u'\u0391'}, {u'\u044f', u'\u042f'}, {u'\u0451', u'\u0401'}, {u'\uff41', u'\uff21'},
        {u'\u00df', u'\u00df'}, {u'\u0131', u'\u0131'}, {u'\u00f7', u'\u00f7'}, {u'\uffff', u'\uffff'},
    };
    for (const auto& [lower, upper] : cases) {
        SCOPED_TRACE(static_cast<int>(lower));
        EXPECT_EQ(static_cast<int>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(lower))), static_cast<int>(upper));
    }
}

TEST(RtlMemory, HelpersBehaveAsTheirPlatformNamesSay)
{
    UCHAR a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR b[8] = {1, 2, 3, 9, 5, 6, 7, 8};
    // The result counts matching leading bytes. The arrays first differ at index 3, so the result
    // is 3.
    EXPECT_EQ(RtlCompareMemory(a, b, sizeof(a)), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, sizeof(a)), 8u);
    EXPECT_FALSE(RtlEqualMemory(a, b, sizeof(a)));
    EXPECT_TRUE(RtlEqualMemory(a, b, 3));

    // The move behaves as if the bytes passed through a temporary, so 1..4 land intact at
    // positions 2..5. A forward byte-by-byte copy would instead repeat 1,2,1,2.
    RtlMoveMemory(a + 2, a, 4); // overlapping
    const UCHAR moved[8] = {1, 2, 1, 2, 3, 4, 7, 8};
    EXPECT_TRUE(RtlEqualMemory(a, moved, 8));
    RtlCopyMemory(b, a, 8);
    EXPECT_TRUE(RtlEqualMemory(a, b, 8));
    RtlFillMemory(a, 4, 0xAB);
    RtlZeroMemory(a + 4, 4);
    const UCHAR filled[8] = {0xAB, 0xAB, 0xAB, 0xAB, 0, 0, 0, 0};
    EXPECT_TRUE(RtlEqualMemory(a, filled, 8));
}

TEST(WideString, Utf8RoundTripAndIllFormedInput)
{
    std::u16string text = u"K\u00e4se \u20ac \U0001F3B5";
    // The text holds characters that take two, three and four UTF-8 bytes, the last of them a
    // surrogate pair in UTF-16.
    EXPECT_EQ(Platform::Utf8ToUtf16(Platform::Utf16ToUtf8(text)), text);
    // A lone high surrogate becomes U+FFFD, encoded as EF BF BD, and the following 'b' is kept.
    EXPECT_EQ(Platform::Utf16ToUtf8(u"a\xD800"
                                    u"b"),
              "a\xEF\xBF\xBD"
              "b");
    // A lead byte cut short by 'b' yields one replacement character, and 'b' is still decoded.
    EXPECT_EQ(Platform::Utf8ToUtf16("a\xC3"
                                    "b"),
              u"a\uFFFD"
              u"b");
    // An overlong two-byte sequence yields a single replacement character, not one per byte.
    EXPECT_EQ(Platform::Utf8ToUtf16("\xC0\x80"), u"\uFFFD");
    EXPECT_EQ(Platform::Utf8ToUtf16("\xFF"), u"\uFFFD");
}

} // namespace
