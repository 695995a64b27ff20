// Self-registration as regsvr32 runs it: the keys and values written, registering twice, another
// server's registration of the same class, unregistration, and the 32-bit view left alone.
#include "Tests/Asio/AsioDriverSupport.h"

namespace AsioDriverTest {
namespace {

class Registration : public DriverMachine
{
protected:
    HRESULT Register()
    {
        Sim::ProcessScope scope(process);
        return Platform::RegisterServer(AsioDriverPath());
    }
    HRESULT Unregister()
    {
        Sim::ProcessScope scope(process);
        return Platform::UnregisterServer(AsioDriverPath());
    }
    static std::string Value(const std::string& key, const std::string& name)
    {
        return Platform::GetRegistryString(key, name).value_or("<missing>");
    }
};

TEST_F(Registration, WritesTheClassAndTheDriverKey)
{
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(Value(ClassKeyPath(), ""), "TALO-STATION");
    EXPECT_EQ(Value(InprocKeyPath(), ""), "C:\\Windows\\System32\\Vxas4420.dll");
    EXPECT_EQ(Value(InprocKeyPath(), "ThreadingModel"), "Apartment");
    EXPECT_EQ(Value(DriverKeyPath(), "CLSID"), kClassIdText);
    EXPECT_EQ(Value(DriverKeyPath(), "Description"), "TALO-STATION");
    // Every value is a REG_SZ that includes its terminator.
    auto raw = Platform::GetRegistryValue(DriverKeyPath(), "Description");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(raw->data.size(), 2 * (std::string("TALO-STATION").size() + 1));
    // The 64-bit library registers in the 64-bit view only.
    EXPECT_FALSE(Platform::RegistryKeyExists(
        ClassKeyPath(std::string(Platform::kClassesRootKeyPath) + "\\WOW6432Node")));
    EXPECT_FALSE(Platform::RegistryKeyExists(DriverKeyPath("\\Registry\\Machine\\SOFTWARE\\WOW6432Node")));
}

TEST_F(Registration, RegisteringTwiceEqualsOnceAndDropsStaleSubkeys)
{
    ASSERT_EQ(Register(), S_OK);
    // Leftovers below our own keys go with the second registration.
    ASSERT_TRUE(Platform::SetRegistryString(InprocKeyPath(), "Stale", "x"));
    ASSERT_TRUE(Platform::CreateRegistryKey(ClassKeyPath() + "\\Extra\\Deeper"));
    ASSERT_TRUE(Platform::CreateRegistryKey(DriverKeyPath() + "\\Extra"));
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(Value(InprocKeyPath(), ""), "C:\\Windows\\System32\\Vxas4420.dll");
    EXPECT_EQ(Value(InprocKeyPath(), "Stale"), "<missing>");
    EXPECT_EQ(Platform::RegistrySubkeys(ClassKeyPath()), std::vector<std::string>{"InprocServer32"});
    EXPECT_TRUE(Platform::RegistrySubkeys(DriverKeyPath()).empty());
    EXPECT_EQ(Value(DriverKeyPath(), "CLSID"), kClassIdText);
}

TEST_F(Registration, ServerPathIsComparedWithoutCase)
{
    ASSERT_TRUE(Platform::SetRegistryString(InprocKeyPath(), "", "c:\\windows\\system32\\VXAS4420.DLL"));
    ASSERT_TRUE(Platform::SetRegistryString(InprocKeyPath(), "Stale", "x"));
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(Value(InprocKeyPath(), ""), "C:\\Windows\\System32\\Vxas4420.dll");
    EXPECT_EQ(Value(InprocKeyPath(), "Stale"), "<missing>") << "our own registration is rewritten";
}

TEST_F(Registration, AnotherServersClassIsKeptButTheDriverKeyIsWritten)
{
    ASSERT_TRUE(Platform::SetRegistryString(ClassKeyPath(), "", "Someone"));
    ASSERT_TRUE(Platform::SetRegistryString(InprocKeyPath(), "", "C:\\Program Files\\Other\\Other.dll"));
    ASSERT_TRUE(Platform::SetRegistryString(DriverKeyPath(), "CLSID", "{old}"));
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(Value(ClassKeyPath(), ""), "Someone");
    EXPECT_EQ(Value(InprocKeyPath(), ""), "C:\\Program Files\\Other\\Other.dll");
    EXPECT_EQ(Value(InprocKeyPath(), "ThreadingModel"), "<missing>");
    EXPECT_EQ(Value(DriverKeyPath(), "CLSID"), kClassIdText);
}

TEST_F(Registration, UnregisterRemovesBothKeysWhateverServerTheClassNames)
{
    ASSERT_EQ(Register(), S_OK);
    ASSERT_TRUE(Platform::CreateRegistryKey(DriverKeyPath() + "\\Extra"));
    ASSERT_TRUE(Platform::CreateRegistryKey("\\Registry\\Machine\\SOFTWARE\\ASIO\\OtherDriver"));
    ASSERT_EQ(Unregister(), S_OK);
    EXPECT_FALSE(Platform::RegistryKeyExists(ClassKeyPath()));
    EXPECT_FALSE(Platform::RegistryKeyExists(DriverKeyPath()));
    EXPECT_TRUE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\ASIO\\OtherDriver"));
    EXPECT_TRUE(Platform::RegistryKeyExists(std::string(Platform::kClassesRootKeyPath) + "\\CLSID"));

    ASSERT_TRUE(Platform::SetRegistryString(InprocKeyPath(), "", "C:\\Other.dll"));
    EXPECT_EQ(Unregister(), S_OK);
    EXPECT_FALSE(Platform::RegistryKeyExists(ClassKeyPath()));
    // Nothing left to remove: still S_OK.
    EXPECT_EQ(Unregister(), S_OK);
}

TEST_F(Registration, MissingAsioKeyIsCreated)
{
    ASSERT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\ASIO"));
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(Platform::RegistrySubkeys("\\Registry\\Machine\\SOFTWARE\\ASIO"),
              std::vector<std::string>{"TALO-STATION"});
}

} // namespace
} // namespace AsioDriverTest
