// The five exports of the driver library (ordinals 1 to 5 in both builds).
#pragma once

#include <windows.h>
#include <objbase.h>

#include "Asio2Ours/HostExport.h"

ASIO_HOST_EXPORTS_BEGIN
extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved);
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
STDAPI DllCanUnloadNow();
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* object);
ASIO_HOST_EXPORTS_END
