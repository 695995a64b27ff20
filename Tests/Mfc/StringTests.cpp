// CString: formatting in the Unicode build's conventions, the string table, and the operations
// the panel uses.
#include "MfcTestSupport.h"

using namespace MfcTests;

namespace {

std::u16string Text(const CString& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(static_cast<LPCWSTR>(s)), s.GetLength());
}

struct FormatCase
{
    const char* name;
    CString (*make)();
    const char16_t* expected;
};

template <typename... A> CString Fmt(LPCWSTR format, A... args)
{
    CString s;
    s.Format(format, args...);
    return s;
}

const FormatCase kFormats[] = {
    {"wide %s", [] { return Fmt(L"%s Control Panel", L"TALO-STATION"); }, u"TALO-STATION Control Panel"},
    {"narrow %S and %hs", [] { return Fmt(L"%S/%hs", "ab", "cd"); }, u"ab/cd"},
    {"unit number", [] { return Fmt(L"%s (%d)", L"TALO-STATION", 3); }, u"TALO-STATION (3)"},
    {"width right", [] { return Fmt(L"%6d Hz", 44100); }, u" 44100 Hz"},
    {"width negative", [] { return Fmt(L"%3d", -5); }, u" -5"},
    {"zero pad sign", [] { return Fmt(L"%05d", -42); }, u"-0042"},
    {"left", [] { return Fmt(L"[%-4d]", 7); }, u"[7   ]"},
    {"hex", [] { return Fmt(L"%x %X %#06x %08X", 255u, 255u, 26u, 0xBEEFu); }, u"ff FF 0x001a 0000BEEF"},
    {"64-bit", [] { return Fmt(L"%I64d %llu", -5000000000LL, 18446744073709551615ULL); },
     u"-5000000000 18446744073709551615"},
    {"char", [] { return Fmt(L"%c%c", L'\x00e9', L'x'); }, u"\u00e9x"},
    {"precision string", [] { return Fmt(L"%.3s|", L"abcdef"); }, u"abc|"},
    {"star width", [] { return Fmt(L"%*d|", 4, 1); }, u"   1|"},
    {"float", [] { return Fmt(L"%.1f dB %g", -6.25, 0.5); }, u"-6.2 dB 0.5"},
    {"percent and null", [] { return Fmt(L"100%% %s", static_cast<LPCWSTR>(nullptr)); }, u"100% (null)"},
    {"minimum int", [] { return Fmt(L"%d", -2147483647 - 1); }, u"-2147483648"},
};

TEST(CStringFormat, Conversions)
{
    for (const FormatCase& c : kFormats) {
        EXPECT_EQ(Text(c.make()), c.expected) << c.name;
    }
}

TEST(CStringFormat, AppendFormatKeepsText)
{
    CString s(L"Rate:");
    s.AppendFormat(L" %d", 48000);
    s.AppendFormat(L" %s", L"Hz");
    EXPECT_EQ(Text(s), u"Rate: 48000 Hz");
}

TEST(CStringOps, CompareSliceFind)
{
    CString s(L"  DIRECT MIX ");
    s.Trim();
    EXPECT_EQ(Text(s), u"DIRECT MIX");
    EXPECT_EQ(s.GetLength(), 10);
    EXPECT_TRUE(s == L"DIRECT MIX");
    EXPECT_EQ(s.CompareNoCase(L"direct mix"), 0);
    EXPECT_LT(s.Compare(L"E"), 0);
    EXPECT_EQ(Text(s.Left(6)), u"DIRECT");
    EXPECT_EQ(Text(s.Right(3)), u"MIX");
    EXPECT_EQ(Text(s.Mid(7)), u"MIX");
    EXPECT_EQ(Text(s.Mid(20)), u"");
    EXPECT_EQ(Text(s.Left(-1)), u"");
    EXPECT_EQ(s.Find(L'M'), 7);
    EXPECT_EQ(s.Find(L"MIX"), 7);
    EXPECT_EQ(s.Find(L'Q'), -1);
    EXPECT_EQ(static_cast<int>(s.GetAt(99)), 0);
    CString t = s + L" / " + CString(L'x', 2);
    EXPECT_EQ(Text(t), u"DIRECT MIX / xx");
}

TEST(CStringOps, BufferRoundTrip)
{
    CString s;
    LPWSTR b = s.GetBuffer(16);
    b[0] = L'A';
    b[1] = L'B';
    b[2] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(Text(s), u"AB");
    s.GetBuffer(8);
    s.ReleaseBuffer(1);
    EXPECT_EQ(Text(s), u"A");
}

class CStringLoad : public MfcTest
{
};

TEST_F(CStringLoad, FromTheStringTable)
{
    CString name;
    ASSERT_TRUE(name.LoadString(33139));
    EXPECT_EQ(Text(name), u"%s Control Panel");
    CString title;
    title.Format(33139u, L"TALO-STATION");
    EXPECT_EQ(Text(title), u"TALO-STATION Control Panel");
}

TEST_F(CStringLoad, MissingStringLeavesTextAlone)
{
    CString s(L"kept");
    EXPECT_FALSE(s.LoadString(1));
    EXPECT_EQ(Text(s), u"kept");
    s.Format(1u, 5);
    EXPECT_EQ(Text(s), u"kept");
}

} // namespace
