// advapi32's registry over the machine's registry: keys and values in both character forms, the
// documented answers for missing keys, small buffers and missing rights, and the 32-bit view.
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class RegistryApi : public ::testing::Test
{
protected:
    HKEY Create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, sam, nullptr, &key, nullptr), ERROR_SUCCESS)
            << path;
        return key;
    }

    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("host.exe", false);
    Sim::Process& process32 = machine.CreateProcess("host32.exe", true);
};

TEST_F(RegistryApi, ValuesOfEveryTypeComeBackWithTheirSizes)
{
    struct Case
    {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    const Case cases[] = {
        {"Dword", REG_DWORD, {1, 2, 3, 4}}, {"Binary", REG_BINARY, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF}},
        {"Empty", REG_BINARY, {}},          {"Text", REG_SZ, {'A', 0, 'b', 0, 0, 0}},
        {"", REG_SZ, {'d', 0, 0, 0}}, // the default value
    };
    Sim::ProcessScope scope(process);
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Maker\\Values");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string wideName(c.name, c.name + std::strlen(c.name));
        LPCWSTR name = reinterpret_cast<LPCWSTR>(wideName.c_str());
        ASSERT_EQ(RegSetValueExW(key, name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
        DWORD type = 0, size = 0;
        // Size first: no buffer, the size and type only.
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        std::vector<BYTE> data(c.data.size() + 4, 0xEE);
        size = static_cast<DWORD>(data.size());
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.data.size());
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), data.begin()));
        if (!c.data.empty()) {
            // One byte short: ERROR_MORE_DATA with the size needed.
            size = static_cast<DWORD>(c.data.size() - 1);
            EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, data.data(), &size), ERROR_MORE_DATA);
            EXPECT_EQ(size, c.data.size());
        }
    }
    // The same values as the kernel and the host see them.
    std::string path = std::string(Platform::kCurrentUserKeyPath) + "\\Software\\Maker\\Values";
    EXPECT_EQ(Platform::GetRegistryDword(path, "Dword"), 0x04030201u);
    EXPECT_EQ(Platform::GetRegistryString(path, "Text"), "Ab");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryApi, AnsiFormsConvertStringsAndCountTheirBytes)
{
    Sim::ProcessScope scope(process);
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker");
    const char text[] = "Caf\xE9";
    ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    // Stored as UTF-16 with its terminator.
    auto stored = Platform::GetRegistryValue("\\Registry\\Machine\\SOFTWARE\\Maker", "Name");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data.size(), 10u);
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof text);
    char buffer[8] = {};
    size = 3;
    EXPECT_EQ(RegQueryValueExA(key, "name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(key, "NAME", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, text);
    // Binary data is not converted.
    DWORD value = 7;
    ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), ERROR_SUCCESS);
    size = sizeof value;
    value = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    RegCloseKey(key);
}

TEST_F(RegistryApi, MissingKeysValuesAndBadArgumentsAnswerTheDocumentedErrors)
{
    Sim::ProcessScope scope(process);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Somebody");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(key, "Missing"), ERROR_FILE_NOT_FOUND);
    BYTE data[4];
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Missing", &reserved, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(key, "X", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    EXPECT_EQ(RegOpenKeyExA(key, "", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &key),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // A handle that is no key.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(event), "X", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(RegistryApi, RightsOfTheHandleDecideWhatItMayDo)
{
    struct Case
    {
        const char* what;
        REGSAM sam;
        LONG set, query, enumerate, create;
    };
    const Case cases[] = {
        {"read", KEY_READ, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"write", KEY_WRITE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"query only", KEY_QUERY_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED},
        {"all", KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    Sim::ProcessScope scope(process);
    RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Rights\\Child"));
    HKEY all = Create(HKEY_CURRENT_USER, "Software\\Rights");
    DWORD one = 1;
    RegSetValueExA(all, "V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Rights", 0, c.sam, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), c.set);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, nullptr, &size), c.query);
        char name[32];
        DWORD chars = sizeof name;
        EXPECT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), c.enumerate);
        HKEY made = nullptr;
        EXPECT_EQ(RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr), c.create);
        if (made) {
            RegCloseKey(made);
            RegDeleteKeyA(key, "New");
        }
        // An existing subkey opens through any handle.
        EXPECT_EQ(RegCreateKeyExA(key, "Child", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(made);
        RegCloseKey(key);
    }
    RegCloseKey(all);
}

TEST_F(RegistryApi, CreateMakesEveryMissingKeyAndTellsWhetherItWasNew)
{
    Sim::ProcessScope scope(process);
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\B\\C", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\A\\B\\C"));
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"software\\a\\b\\c", 0, nullptr, 0, KEY_READ, nullptr,
                              &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
    // Hives cannot be made below HKLM or HKEY_USERS.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "NewHive\\Key", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\NewHive"));
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApi, DeleteRefusesKeysWithSubkeysAndOpenHandlesSeeTheKeyGone)
{
    Sim::ProcessScope scope(process);
    RegCloseKey(Create(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32"));
    HKEY inproc = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", 0, KEY_READ, &inproc),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32"), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(inproc, nullptr, nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(inproc), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
    // HKCR is the machine's class registrations.
    RegCloseKey(Create(HKEY_CLASSES_ROOT, "CLSID\\{Y}"));
    EXPECT_TRUE(Platform::RegistryKeyExists(std::string(Platform::kClassesRootKeyPath) + "\\CLSID\\{Y}"));
}

TEST_F(RegistryApi, EnumerationNamesSubkeysInOrderAndAsksForRoom)
{
    Sim::ProcessScope scope(process);
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO");
    for (const char* name : {"Zeta", "alpha", "Mid Name"}) {
        HKEY sub = nullptr;
        RegCreateKeyExA(key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
        RegCloseKey(sub);
    }
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD chars = sizeof name;
        LONG error = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(chars, std::strlen(name));
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Mid Name", "Zeta"}));
    // Room for "Zeta" but not its terminator.
    DWORD chars = 4;
    EXPECT_EQ(RegEnumKeyExA(key, 2, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    WCHAR wide[8];
    chars = 8;
    EXPECT_EQ(RegEnumKeyExW(key, 2, wide, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(chars, 4u);
    RegCloseKey(key);
}

// A 32-bit process sees HKLM\SOFTWARE and the class registrations through the 32-bit view, so
// a 64-bit host does not find what a 32-bit program registered, unless a view is asked for.
TEST_F(RegistryApi, ThirtyTwoBitProcessesWriteAndReadTheirOwnView)
{
    {
        Sim::ProcessScope scope(process32);
        RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Driver32"));
        RegCloseKey(Create(HKEY_CLASSES_ROOT, "CLSID\\{C32}\\InprocServer32"));
        RegCloseKey(Create(HKEY_CLASSES_ROOT, ".ext32"));
    }
    EXPECT_TRUE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\ASIO\\Driver32"));
    EXPECT_TRUE(
        Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{C32}"));
    EXPECT_TRUE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Classes\\.ext32")); // shared

    struct Case
    {
        const char* what;
        bool is32Bit;
        REGSAM view;
        LONG expected;
    };
    const Case cases[] = {
        {"32-bit process", true, 0, ERROR_SUCCESS},
        {"64-bit process", false, 0, ERROR_FILE_NOT_FOUND},
        {"64-bit process, 32-bit view", false, KEY_WOW64_32KEY, ERROR_SUCCESS},
        {"32-bit process, 64-bit view", true, KEY_WOW64_64KEY, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::ProcessScope scope(c.is32Bit ? process32 : process);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Driver32", 0, KEY_READ | c.view, &key),
                  c.expected);
        RegCloseKey(key);
        key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{C32}", 0, KEY_READ | c.view, &key), c.expected);
        RegCloseKey(key);
    }
    // A key opened step by step lands in the same view.
    Sim::ProcessScope scope(process32);
    HKEY software = nullptr, asio = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &software), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(software, "ASIO\\Driver32", 0, KEY_READ, &asio), ERROR_SUCCESS);
    RegCloseKey(asio);
    RegCloseKey(software);
}

} // namespace
