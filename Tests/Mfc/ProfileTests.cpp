// The application's profile over the user's registry: integers, strings and binary values under
// HKCU\Software\<company>\<application>, with the defaults the framework documents.
#include "MfcTestSupport.h"

#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"

#include <cstring>
#include <string>

namespace MfcTests {
namespace {

class ProfileApp : public CWinApp
{
public:
    ProfileApp() : CWinApp(L"Panel") {}
};

class Profile : public MfcTest
{
protected:
    std::string AppKey() const
    {
        return std::string(Platform::kCurrentUserKeyPath) + "\\Software\\Maker\\Panel";
    }
    ProfileApp app;
};

TEST_F(Profile, WithoutARegistryKeyNothingIsKeptAndDefaultsAnswer)
{
    EXPECT_FALSE(app.WriteProfileInt(L"", L"AlwaysTop", 1));
    EXPECT_EQ(app.GetProfileInt(L"", L"AlwaysTop", 0), 0u);
}

TEST_F(Profile, ValuesOfTheEmptySectionLiveInTheApplicationKey)
{
    app.SetRegistryKey(L"Maker");
    EXPECT_EQ(app.GetProfileInt(L"", L"ShowWarnSilence", 1), 1u); // nothing stored yet
    EXPECT_TRUE(app.WriteProfileInt(L"", L"AlwaysTop", 1));
    EXPECT_TRUE(app.WriteProfileInt(L"", L"ShowWarnSilence", 0));
    EXPECT_EQ(app.GetProfileInt(L"", L"AlwaysTop", 0), 1u);
    EXPECT_EQ(app.GetProfileInt(L"", L"ShowWarnSilence", 1), 0u);
    EXPECT_EQ(Platform::GetRegistryDword(AppKey(), "AlwaysTop"), 1u);

    BYTE placement[44];
    for (size_t i = 0; i < sizeof placement; ++i) {
        placement[i] = static_cast<BYTE>(i);
    }
    EXPECT_TRUE(app.WriteProfileBinary(L"", L"WindowPlacement", placement, sizeof placement));
    BYTE* data = nullptr;
    UINT bytes = 0;
    ASSERT_TRUE(app.GetProfileBinary(L"", L"WindowPlacement", &data, &bytes));
    EXPECT_EQ(bytes, sizeof placement);
    EXPECT_EQ(std::memcmp(data, placement, sizeof placement), 0);
    delete[] data;
}

TEST_F(Profile, SectionsStringsAndValuesOfAnotherTypeFallBackToTheDefault)
{
    app.SetRegistryKey(L"Maker");
    EXPECT_TRUE(app.WriteProfileString(L"Files", L"Last", L"C:\\a.talo"));
    EXPECT_TRUE(app.GetProfileString(L"Files", L"Last") == L"C:\\a.talo");
    EXPECT_EQ(Platform::GetRegistryString(AppKey() + "\\Files", "Last"), "C:\\a.talo");
    EXPECT_TRUE(app.WriteProfileString(L"Files", L"Last", nullptr)); // deletes the value
    EXPECT_TRUE(app.GetProfileString(L"Files", L"Last", L"none") == L"none");
    // A string where an integer is expected, and an integer of the wrong size, give the default.
    Platform::SetRegistryString(AppKey(), "AlwaysTop", "1");
    EXPECT_EQ(app.GetProfileInt(L"", L"AlwaysTop", 7), 7u);
    Platform::SetRegistryValue(AppKey(), "Wide", REG_DWORD, std::vector<UCHAR>{1, 0});
    EXPECT_EQ(app.GetProfileInt(L"", L"Wide", 7), 7u);
}

} // namespace
} // namespace MfcTests
