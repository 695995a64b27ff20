// COM in a simulated process: start-up answers, object creation through the registered
// in-process server (loaded by its file name, DllMain called), the failures a host sees for
// unregistered, missing, wrong-width and broken libraries, and library release.
#include "TestServer.h"

#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The 64-bit library lives in System32 and the 32-bit one in SysWOW64, under the same file name.
const std::u16string kServerPath = u"C:\\Windows\\System32\\TestSrv.dll";
const std::u16string kServerPath32 = u"C:\\Windows\\SysWOW64\\TestSrv.dll";

class Com : public ::testing::Test
{
protected:
    // Every test starts with cleared TestServer counters and with the 64-bit library present at
    // kServerPath, so registrations or removals in one test do not carry into the next.
    void SetUp() override
    {
        TestServer::Reset();
        Platform::InstallLinkedModule(TestServer::Module(kServerPath));
    }
    // Registration runs inside the 64-bit process, so it writes that process's registry view; the
    // attach and detach counts show the library is loaded and unloaded once while registering.
    void Register()
    {
        Sim::ProcessScope scope(process);
        ASSERT_EQ(Platform::RegisterServer(kServerPath), S_OK);
    }
    // Defaults to the counter interface, no outer object and in-process servers only, which is the
    // request a plain host makes.
    HRESULT Create(void** object, REFIID iid = TestServer::kCounterId, IUnknown* outer = nullptr)
    {
        return CoCreateInstance(TestServer::kClassId, outer, CLSCTX_INPROC_SERVER, iid, object);
    }

    // machine is declared before both processes, so it is constructed first and is already alive
    // when they are created from it.
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("host.exe", false);
    // The true flag makes this the 32-bit host that the 32-bit server test relies on.
    Sim::Process& process32 = machine.CreateProcess("host32.exe", true);
};

TEST_F(Com, StartUpAnswersPerThreadAndModel)
{
    Sim::ProcessScope scope(process);
    // Start-up is counted per thread: the first call answers S_OK, a repeat with the same model
    // S_FALSE, and a different model RPC_E_CHANGED_MODE.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    int marker = 0;
    // The reserved argument must be null.
    EXPECT_EQ(CoInitializeEx(&marker, COINIT_APARTMENTTHREADED), E_INVALIDARG);
    // Two uninitialize calls balance the two accepted starts; the refused calls took no count.
    CoUninitialize();
    CoUninitialize();
    void* object = nullptr;
    // Once every start is balanced the thread is no longer initialized, so creation fails and a
    // new start may pick the other model.
    EXPECT_EQ(Create(&object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
}

TEST_F(Com, RegisteredServerIsLoadedByItsFileNameAndCreatesTheObject)
{
    Register();
    // The class key sits under the classes root and uses the same digits that the GUID test parses
    // back into kClassId; its default value is the library path.
    std::string inproc = std::string(Platform::kClassesRootKeyPath) +
                         "\\CLSID\\{5A1E0001-1234-4321-8001-020304050607}" + "\\InprocServer32";
    EXPECT_EQ(Platform::GetRegistryString(inproc, ""), "C:\\Windows\\System32\\TestSrv.dll");
    EXPECT_EQ(TestServer::Seen().attaches, 1); // regsvr32's load
    EXPECT_EQ(TestServer::Seen().detaches, 1);

    Sim::ProcessScope scope(process);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    TestServer::ICounter* counter = nullptr;
    ASSERT_EQ(Create(reinterpret_cast<void**>(&counter)), S_OK);
    EXPECT_EQ(counter->Next(), 1);
    EXPECT_EQ(counter->Next(), 2);
    // The second attach is the host's own load, since registration had already unloaded the
    // library.
    EXPECT_EQ(TestServer::Seen().attaches, 2);
    EXPECT_TRUE(TestServer::Seen().threadCallsOff);
    // A single load serves the process, however many objects it hands out.
    EXPECT_EQ(Platform::LoadedModuleCount(kServerPath), 1u);
    // A second object reuses the loaded library.
    IUnknown* second = nullptr;
    ASSERT_EQ(Create(reinterpret_cast<void**>(&second), IID_IUnknown), S_OK);
    EXPECT_EQ(TestServer::Seen().attaches, 2);
    EXPECT_EQ(TestServer::Seen().liveObjects, 2);
    second->Release();
    counter->Release();
    EXPECT_EQ(TestServer::Seen().liveObjects, 0);
    // The process's last CoUninitialize frees the library.
    CoUninitialize();
    EXPECT_EQ(TestServer::Seen().detaches, 2);
    EXPECT_EQ(Platform::LoadedModuleCount(kServerPath), 0u);
}

TEST_F(Com, CreationFailuresReachTheHostAsHresults)
{
    struct Case
    {
        const char* what;
        void (*prepare)();
        HRESULT expected;
    };
    // Each case breaks one thing after a good registration and names the HRESULT the host must
    // then see.
    const Case cases[] = {
        {"class not registered", [] { Platform::UnregisterServer(kServerPath); }, REGDB_E_CLASSNOTREG},
        {"registered file missing", [] { Platform::RemoveMachineFile(kServerPath); },
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"registered file is a 32-bit library",
         [] { Platform::InstallLinkedModule(TestServer::Module(kServerPath, true)); },
         HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)},
        {"DllMain refuses", [] { TestServer::failAttach = true; }, HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED)},
        {"no DllGetClassObject",
         [] { Platform::InstallLinkedModule(TestServer::Module(kServerPath, false, false)); },
         CO_E_ERRORINDLL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counters and the library are restored for every case, because the previous case's
        // prepare may have removed, replaced or broken it.
        TestServer::Reset();
        Platform::InstallLinkedModule(TestServer::Module(kServerPath));
        Register();
        Sim::ProcessScope scope(process);
        // prepare runs after Register, so registration always saw the working library and only
        // creation meets the fault.
        c.prepare();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        // A non-null marker shows that a failed creation writes null into the out pointer instead
        // of leaving it untouched.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(Create(&object), c.expected);
        EXPECT_EQ(object, nullptr);
        CoUninitialize();
        // No case may leave an object behind, not even a partly built one.
        EXPECT_EQ(TestServer::Seen().liveObjects, 0);
    }
}

TEST_F(Com, TheFactoryAnswersForInterfacesAndAggregation)
{
    Register();
    Sim::ProcessScope scope(process);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    const IID unknownInterface = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    void* object = nullptr;
    EXPECT_EQ(Create(&object, unknownInterface), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(TestServer::Seen().liveObjects, 0) << "the failed query leaves no object";
    IUnknown* outer = nullptr;
    ASSERT_EQ(Create(reinterpret_cast<void**>(&outer), IID_IUnknown), S_OK);
    // outer is a real, live object, so the failure comes only from the refusal to aggregate.
    EXPECT_EQ(Create(&object, IID_IUnknown, outer), CLASS_E_NOAGGREGATION);
    // A null out pointer is rejected with E_POINTER.
    EXPECT_EQ(CoCreateInstance(TestServer::kClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
              E_POINTER);
    // Only an in-process server is registered, so asking for a local server finds no class.
    EXPECT_EQ(CoCreateInstance(TestServer::kClassId, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // A class the library does not serve, registered with it.
    IClassFactory* factory = nullptr;
    EXPECT_EQ(CoGetClassObject(TestServer::kClassId, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    factory->Release();
    outer->Release();
    CoUninitialize();
}

TEST_F(Com, UnusedLibrariesGoOnlyWhenTheyAllowIt)
{
    Register();
    Sim::ProcessScope scope(process);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(Create(reinterpret_cast<void**>(&object), IID_IUnknown), S_OK);
    // The live object keeps the library loaded.
    CoFreeUnusedLibraries();
    EXPECT_EQ(Platform::LoadedModuleCount(kServerPath), 1u) << "an object is alive";
    object->Release();
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(TestServer::kClassId, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // The lock outlives the factory that took it: after this factory is released the library stays
    // held.
    factory->LockServer(TRUE);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(Platform::LoadedModuleCount(kServerPath), 1u) << "the server is locked";
    // A fresh factory is fetched to undo the lock, because the lock belongs to the server rather
    // than to one factory object.
    ASSERT_EQ(CoGetClassObject(TestServer::kClassId, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    factory->LockServer(FALSE);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(Platform::LoadedModuleCount(kServerPath), 0u);
    // Every load has been matched by an unload.
    EXPECT_EQ(TestServer::Seen().detaches, TestServer::Seen().attaches);
    CoUninitialize();
}

// A 32-bit server registers in the 32-bit view: a 32-bit host creates it, a 64-bit host does not
// find the class.
TEST_F(Com, ThirtyTwoBitServersServeThirtyTwoBitHostsOnly)
{
    // The 32-bit library goes to its own path and is registered from the 32-bit process, so its
    // class lands only in the 32-bit view.
    Platform::InstallLinkedModule(TestServer::Module(kServerPath32, true));
    {
        // The scope closes with its block, so each case below can enter its own host process.
        Sim::ProcessScope scope(process32);
        ASSERT_EQ(Platform::RegisterServer(kServerPath32), S_OK);
    }
    struct Case
    {
        const char* what;
        Sim::Process* host;
        HRESULT expected;
    };
    const Case cases[] = {{"32-bit host", &process32, S_OK}, {"64-bit host", &process, REGDB_E_CLASSNOTREG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::ProcessScope scope(*c.host);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IUnknown* object = nullptr;
        // object stays null when creation fails, hence the check before Release.
        EXPECT_EQ(Create(reinterpret_cast<void**>(&object), IID_IUnknown), c.expected);
        if (object) {
            object->Release();
        }
        CoUninitialize();
    }
}

TEST_F(Com, GuidStringsRoundTripAndRefuseMalformedText)
{
    WCHAR text[39];
    // The text needs 38 characters plus the terminator, so a 38-character buffer yields 0, and a
    // 39-character one yields 39, a count that includes the terminator.
    EXPECT_EQ(StringFromGUID2(TestServer::kClassId, text, 38), 0);
    ASSERT_EQ(StringFromGUID2(TestServer::kClassId, text, 39), 39);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), NOERROR);
    EXPECT_TRUE(IsEqualGUID(back, TestServer::kClassId));
    EXPECT_EQ(CLSIDFromString(L"{5a1e0001-1234-4321-8001-020304050607}", &back), NOERROR);
    EXPECT_TRUE(IsEqualGUID(back, TestServer::kClassId)) << "digits in either case";
    // Refused in turn: no braces, one digit short, a non-hex digit, a wrong separator, and empty
    // text.
    for (const WCHAR* bad :
         {L"5A1E0001-1234-4321-8001-020304050607", L"{5A1E0001-1234-4321-8001-02030405060}",
          L"{5A1E0001-1234-4321-8001-02030405060G}", L"{5A1E0001+1234-4321-8001-020304050607}", L""}) {
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING);
    }
}

} // namespace
