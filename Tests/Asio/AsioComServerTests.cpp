// The driver library as a COM in-process server: its exports by name and ordinal, the class
// object's answers, the factory's aggregation rules, the object's identity, when the library may
// be unloaded, and creation through COM by a host.
#include "Tests/Asio/AsioDriverSupport.h"

#include "Asio2Ours/ClassFactory.h"

namespace AsioDriverTest {
namespace {

// {00000000-0000-0000-C000-000000000046} is IUnknown; this one is nobody's.
const GUID kOtherId = {0x12345678, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

using ComServer = DriverMachine;

// Each of the five exports must be found by name, and the lookup by its ordinal must give the same
// address, which ties ordinals 1 to 5 to those names.
TEST_F(ComServer, ExportsAnswerByNameAndOrdinal)
{
    Sim::ProcessScope scope(process);
    HMODULE module = LoadLibraryW(reinterpret_cast<LPCWSTR>(u"Vxas4420.dll"));
    ASSERT_NE(module, nullptr);
    const struct
    {
        const char* name;
        WORD ordinal;
    } exports[] = {{"DllEntryPoint", 1},
                   {"DllRegisterServer", 2},
                   {"DllUnregisterServer", 3},
                   {"DllCanUnloadNow", 4},
                   {"DllGetClassObject", 5}};
    for (const auto& e : exports) {
        FARPROC byName = GetProcAddress(module, e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        // The ordinal is passed in the name argument as a pointer-sized integer.
        EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(e.ordinal))), byName)
            << e.name;
    }
    // The fixture's moduleInstance must be the handle that LoadLibraryW returned.
    EXPECT_EQ(moduleInstance, module);
    FreeLibrary(module);
}

TEST_F(ComServer, ClassObjectAnswers)
{
    Sim::ProcessScope scope(process);
    const struct
    {
        const char* what;
        const CLSID* classId;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"IClassFactory", &CLSID_TaloStation, &IID_IClassFactory, S_OK},
        {"IUnknown", &CLSID_TaloStation, &IID_IUnknown, S_OK},
        {"other class", &kOtherId, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"other interface", &CLSID_TaloStation, &kOtherId, E_NOINTERFACE},
        {"IASIO asked of the class object", &CLSID_TaloStation, &CLSID_TaloStation, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        // The out pointer starts at a non-null marker, so the test can tell whether a failing call
        // wrote to it.
        void* marker = &process;
        void* object = marker;
        EXPECT_EQ(DllGetClassObject(*c.classId, *c.iid, &object), c.expected) << c.what;
        if (c.expected == S_OK) {
            ASSERT_NE(object, nullptr);
            IClassFactory* factory = static_cast<IClassFactory*>(object);
            // A new class object arrives with one reference: AddRef answers 2, and two Releases
            // bring the count to 0.
            EXPECT_EQ(factory->AddRef(), 2u) << c.what;
            EXPECT_EQ(factory->Release(), 1u);
            EXPECT_EQ(factory->Release(), 0u);
        } else if (c.expected == E_NOINTERFACE) {
            EXPECT_EQ(object, marker) << c.what << ": the result stays untouched";
        }
    }
}

TEST_F(ComServer, FactoryQueryAndLockServer)
{
    Sim::ProcessScope scope(process);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_TaloStation, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    // A null out pointer is refused with E_POINTER.
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    void* other = &process;
    EXPECT_EQ(factory->QueryInterface(kOtherId, &other), E_NOINTERFACE);
    // Unlike DllGetClassObject, the factory's own QueryInterface clears the out pointer when it
    // refuses.
    EXPECT_EQ(other, nullptr);
    void* same = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, &same), S_OK);
    EXPECT_EQ(same, factory);
    static_cast<IClassFactory*>(same)->Release();

    // The factory is still held here, yet unloading is allowed, so a live factory alone does not
    // keep the library.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a server lock outlives its factory";
    ASSERT_EQ(DllGetClassObject(CLSID_TaloStation, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComServer, CreateInstanceAnswers)
{
    Sim::ProcessScope scope(process);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_TaloStation, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    // CreateInstance with a null out pointer answers E_POINTER.
    EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_TaloStation, nullptr), E_POINTER);

    // Inside an aggregate only the inner IUnknown may be asked for; nothing is made otherwise.
    IUnknown* outer = factory; // any IUnknown serves as the outer object here
    void* object = &process;
    // The interface asked for is IASIO (the class identifier), not IUnknown, so it is refused
    // under an outer object, and the object count stays at 0.
    EXPECT_EQ(factory->CreateInstance(outer, CLSID_TaloStation, &object), E_NOINTERFACE);
    EXPECT_EQ(CBaseObject::ActiveObjects(), 0);

    // An interface the object does not have: the object goes again at once.
    EXPECT_EQ(factory->CreateInstance(nullptr, kOtherId, &object), E_NOINTERFACE);
    // The out pointer, preset to the marker, is cleared on this refusal.
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CBaseObject::ActiveObjects(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    factory->Release();
}

TEST_F(ComServer, ObjectIdentityAndUnloading)
{
    Sim::ProcessScope scope(process);
    // After every factory is gone, the one live driver object alone makes DllCanUnloadNow answer
    // S_FALSE.
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "an object is alive after every factory was released";
    EXPECT_EQ(CBaseObject::ActiveObjects(), 1);

    // Hosts ask for IASIO with the class identifier; the same object answers.
    IASIO* again = nullptr;
    ASSERT_EQ(driver->QueryInterface(CLSID_TaloStation, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, driver);
    EXPECT_EQ(driver->QueryInterface(CLSID_TaloStation, nullptr), E_POINTER);
    void* other = &process;
    EXPECT_EQ(driver->QueryInterface(kOtherId, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // Releasing the second IASIO reference leaves 1, the reference in driver.
    EXPECT_EQ(again->Release(), 1u);

    // The inner IUnknown is the object's own: it and IASIO share one count.
    void* inner = nullptr;
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, &inner), S_OK);
    // The IUnknown answer is not the IASIO pointer. It is the CUnknown base's non-delegating
    // interface reached through AsioOurs.
    EXPECT_NE(inner, static_cast<void*>(driver));
    auto* unknown =
        static_cast<INonDelegatingUnknown*>(static_cast<CUnknown*>(static_cast<AsioOurs*>(driver)));
    EXPECT_EQ(inner, static_cast<void*>(unknown));
    // Releasing the inner reference answers 1, which shows it shares its count with driver's IASIO
    // reference.
    EXPECT_EQ(unknown->NonDelegatingRelease(), 1u);

    // The last release destroys the object, so no object stays active and unloading is allowed
    // again.
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(CBaseObject::ActiveObjects(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// A minimal outer object that keeps the driver as its inner object.
class Outer : public IUnknown
{
public:
    // Refuses every interface and counts each query, so a test can see that a query was forwarded
    // here.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        ++queries;
        return E_NOINTERFACE;
    }
    // AddRef and Release only count and never delete: the object lives on the stack, starting at
    // 1.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--count); }
    LONG count = 1;
    int queries = 0;
};

TEST_F(ComServer, AggregatedObjectForwardsToItsOuterObject)
{
    Sim::ProcessScope scope(process);
    Outer outer;
    void* inner = nullptr;
    // The driver is made as the inner object of outer, with the inner IUnknown, the only interface
    // allowed there.
    ASSERT_EQ(CreateThroughFactory(IID_IUnknown, &inner, &outer), S_OK);
    auto* unknown = static_cast<INonDelegatingUnknown*>(inner);
    IASIO* driver = nullptr;
    // IASIO is reached through the non-delegating side, and its reference lands on the outer
    // object's count.
    ASSERT_EQ(unknown->NonDelegatingQueryInterface(CLSID_TaloStation, reinterpret_cast<void**>(&driver)),
              S_OK);
    EXPECT_EQ(outer.count, 2) << "the IASIO reference is counted by the outer object";
    driver->AddRef();
    EXPECT_EQ(outer.count, 3);
    void* object = nullptr;
    // Even IID_IUnknown, asked of IASIO, goes to the outer object, which refuses it; that is
    // exactly one forwarded query.
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, &object), E_NOINTERFACE);
    EXPECT_EQ(outer.queries, 1);
    driver->Release();
    driver->Release();
    // Both IASIO releases go to the outer object. The inner object stays alive until its own
    // NonDelegatingRelease.
    EXPECT_EQ(outer.count, 1);
    EXPECT_EQ(CBaseObject::ActiveObjects(), 1);
    EXPECT_EQ(unknown->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CBaseObject::ActiveObjects(), 0);
}

TEST_F(ComServer, HostCreatesTheRegisteredDriverThroughCom)
{
    {
        Sim::ProcessScope scope(process);
        // The driver is registered, and COM creates it in process by class identifier, with the
        // same identifier as the interface.
        ASSERT_EQ(Platform::RegisterServer(AsioDriverPath()), S_OK);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO* driver = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TaloStation, nullptr, CLSCTX_INPROC_SERVER, CLSID_TaloStation,
                                   reinterpret_cast<void**>(&driver)),
                  S_OK);
        char name[32] = {};
        driver->getDriverName(name);
        EXPECT_STREQ(name, "TALO-STATION");
        EXPECT_EQ(driver->Release(), 0u);
        // The last object was released, so DllCanUnloadNow allows unloading and
        // CoFreeUnusedLibraries drops the module.
        CoFreeUnusedLibraries();
        EXPECT_EQ(Platform::LoadedModuleCount(AsioDriverPath()), 0u)
            << "no object left: COM frees the library";
        CoUninitialize();
    }
    // A 32-bit host sees no 64-bit driver in its registry view.
    Sim::Process& host32 = machine.CreateProcess("host32.exe", true);
    Sim::ProcessScope scope(host32);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TaloStation, nullptr, CLSCTX_INPROC_SERVER, CLSID_TaloStation, &object),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

} // namespace
} // namespace AsioDriverTest
