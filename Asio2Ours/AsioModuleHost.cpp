// Host-only: the driver library's entry routine and exports for the simulated machine's loader.
#include "Asio2Ours/AsioModuleHost.h"

#include "Asio2Ours/DllExports.h"

namespace {

#if defined(ASIO_DRIVER_32BIT)
constexpr bool kIs32Bit = true;
constexpr const char16_t* kFileName = u"Vxaw4420.dll";
#else
constexpr bool kIs32Bit = false;
constexpr const char16_t* kFileName = u"Vxas4420.dll";
#endif

} // namespace

std::u16string AsioDriverPath()
{
    return Platform::SystemDirectoryFor(kIs32Bit) + u"\\" + kFileName;
}

Platform::LinkedModule AsioDriverModule()
{
    Platform::LinkedModule module;
    module.path = AsioDriverPath();
    module.is32Bit = kIs32Bit;
    module.dllMain = DllEntryPoint;
    module.exports = {
        {"DllEntryPoint", 1, Platform::ExportAddress(DllEntryPoint)},
        {"DllRegisterServer", 2, Platform::ExportAddress(DllRegisterServer)},
        {"DllUnregisterServer", 3, Platform::ExportAddress(DllUnregisterServer)},
        {"DllCanUnloadNow", 4, Platform::ExportAddress(DllCanUnloadNow)},
        {"DllGetClassObject", 5, Platform::ExportAddress(DllGetClassObject)},
    };
    return module;
}
