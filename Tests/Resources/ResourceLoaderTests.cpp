// The panel's .res loaded as its program module: module handles, FindResourceW/FindResourceExW
// for each resource type, LoadResource, LockResource and SizeofResource, and their errors.
#include "Tests/Resources/PanelResources.h"
#include "DrvProp3/resource.h"

#include <cstring>

namespace ResourceTest {
namespace {

using ResourceLoader = PanelResources;

// The module from SetUp is found by a null name and by its program name in any letter case;
// SetLastError(0) first shows that ERROR_MOD_NOT_FOUND comes from the failed lookup.
TEST_F(ResourceLoader, ModuleHandles)
{
    EXPECT_EQ(GetModuleHandleW(nullptr), module);
    EXPECT_EQ(GetModuleHandleW(L"vxdp4420.EXE"), module);
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(L"other.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST_F(ResourceLoader, FindsEachTypeOfThePanel)
{
    struct Case
    {
        const char* what;
        LPCWSTR type;
        LPCWSTR name;
    };
    // Covers every resource type the panel uses. The type may be written in lower case, and "#282"
    // names an id in decimal. String blocks hold 16 strings each and are named id / 16 + 1, so id
    // 20 lives in block 2.
    const Case cases[] = {
        {"PNG image", L"PNG_0420", MAKEINTRESOURCEW(IDP_PANEL_MIXER)},
        {"PNG image, type in lower case", L"png_0420", MAKEINTRESOURCEW(IDP_KNOB)},
        {"PNG image, name as #decimal", L"PNG_0420", L"#282"},
        {"bitmap", RT_BITMAP, MAKEINTRESOURCEW(IDB_SIGNAL_FLOW)},
        {"icon group", RT_GROUP_ICON, MAKEINTRESOURCEW(IDR_MAINFRAME)},
        {"document icon group", RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_DOCUMENT)},
        {"dialog", RT_DIALOG, MAKEINTRESOURCEW(IDD_DRIVER_SETTINGS)},
        {"menu", RT_MENU, MAKEINTRESOURCEW(IDR_MAINFRAME)},
        {"accelerators", RT_ACCELERATOR, MAKEINTRESOURCEW(IDR_MAINFRAME)},
        {"string block", RT_STRING, MAKEINTRESOURCEW(IDS_NO_DEVICE / 16 + 1)},
        {"version", RT_VERSION, MAKEINTRESOURCEW(1)},
        {"manifest", RT_MANIFEST, MAKEINTRESOURCEW(1)},
        {"dialog initial data", MAKEINTRESOURCEW(RT_DLGINIT_ID), MAKEINTRESOURCEW(IDD_DEVICE_SETTINGS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // FindResourceW takes the name before the type, the reverse of FindResourceExW's order.
        HRSRC found = FindResourceW(nullptr, c.name, c.type);
        ASSERT_NE(found, nullptr);
        DWORD size = SizeofResource(nullptr, found);
        EXPECT_GT(size, 0u);
        // The lookup above used a null module and this call passes module, so both forms must lead
        // to the same resource.
        HGLOBAL loaded = LoadResource(module, found);
        ASSERT_NE(loaded, nullptr);
        EXPECT_NE(LockResource(loaded), nullptr);
    }
}

TEST_F(ResourceLoader, DataIsTheFileThatWentIn)
{
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(IDP_PANEL_NODEV), L"PNG_0420");
    ASSERT_NE(found, nullptr);
    auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module, found)));
    // Checked before memcmp reads the first 8 bytes.
    ASSERT_GE(SizeofResource(module, found), 8u);
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(std::memcmp(bytes, signature, sizeof(signature)), 0);

    found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    std::string manifest(static_cast<const char*>(LockResource(LoadResource(module, found))),
                         SizeofResource(module, found));
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(manifest.find("asInvoker"), std::string::npos);
}

// Each failed lookup sets its own last error. The PNG id asked as RT_BITMAP shows that names are
// looked up within one type only, and "#28x" is not all digits, so it is not read as id 28.
TEST_F(ResourceLoader, FailuresSayWhatIsMissing)
{
    struct Case
    {
        const char* what;
        LPCWSTR type;
        LPCWSTR name;
        DWORD error;
    };
    const Case cases[] = {
        {"unknown type", L"PNG_9999", MAKEINTRESOURCEW(IDP_KNOB), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"unknown name", L"PNG_0420", MAKEINTRESOURCEW(999), ERROR_RESOURCE_NAME_NOT_FOUND},
        {"a PNG id asked as a bitmap", RT_BITMAP, MAKEINTRESOURCEW(IDP_KNOB), ERROR_RESOURCE_NAME_NOT_FOUND},
        {"#decimal that is not a number", L"PNG_0420", L"#28x", ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(FindResourceW(module, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A null resource handle gives a size of 0 with ERROR_RESOURCE_DATA_NOT_FOUND, and null from
    // LoadResource and LockResource.
    SetLastError(0);
    EXPECT_EQ(SizeofResource(module, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
    EXPECT_EQ(LoadResource(module, nullptr), nullptr);
    EXPECT_EQ(LockResource(nullptr), nullptr);
}

// FindResourceExW looks up the exact language only, and a missing one sets
// ERROR_RESOURCE_LANG_NOT_FOUND. Equal handles show that the neutral request and FindResourceW
// land on the same German record; TearDown resets the thread language afterwards.
TEST_F(ResourceLoader, ExactLanguageOrTheThreadsChoice)
{
    const LPCWSTR menu = MAKEINTRESOURCEW(IDR_MENU_CONTEXT);
    // Asked for a language it has: that version; for one it lacks: not found.
    HRSRC german = FindResourceExW(module, RT_MENU, menu, MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN));
    ASSERT_NE(german, nullptr);
    SetLastError(0);
    EXPECT_EQ(FindResourceExW(module, RT_MENU, menu, MAKELANGID(LANG_JAPANESE, SUBLANG_JAPANESE_JAPAN)),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));
    // Neutral asks for the thread's language, as FindResourceW does.
    SetThreadUILanguage(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN));
    EXPECT_EQ(FindResourceExW(module, RT_MENU, menu, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)), german);
    EXPECT_EQ(FindResourceW(module, menu, RT_MENU), german);
    // The panel's images exist once, in the neutral language, and serve every language.
    EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(IDP_KNOB), L"PNG_0420"), nullptr);
}

TEST_F(ResourceLoader, UnloadedModuleServesNothing)
{
    std::string error;
    // A second module loaded from the same file under another name, so unloading it leaves the
    // fixture's main module in place.
    HMODULE second = Platform::LoadResourceModule(PANEL_RES_PATH, u"second.dll", &error);
    ASSERT_NE(second, nullptr) << error;
    ASSERT_NE(FindResourceW(second, MAKEINTRESOURCEW(IDP_KNOB), L"PNG_0420"), nullptr);
    Platform::UnloadResourceModule(second);
    SetLastError(0);
    // After unloading, the old handle finds nothing, sets ERROR_RESOURCE_DATA_NOT_FOUND, and its
    // name no longer resolves to a module.
    EXPECT_EQ(FindResourceW(second, MAKEINTRESOURCEW(IDP_KNOB), L"PNG_0420"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleW(L"second.dll"), nullptr);
}

} // namespace
} // namespace ResourceTest
