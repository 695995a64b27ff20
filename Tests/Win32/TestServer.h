// A small in-process COM server linked into the tests, standing for a library on the simulated
// machine: one class whose objects answer a counter interface, refuse aggregation, count the live
// objects for DllCanUnloadNow and register under HKCR\CLSID as servers do.
#pragma once

#include "Platform/Win32/ComHost.h"

namespace TestServer {

extern const CLSID kClassId;
extern const IID kCounterId;

struct ICounter : public IUnknown
{
    virtual LONG STDMETHODCALLTYPE Next() = 0;
};

// What the library has seen since Reset.
struct Calls
{
    int attaches = 0;
    int detaches = 0;
    bool threadCallsOff = false;
    LONG liveObjects = 0;
    LONG locks = 0;
    HINSTANCE instance = nullptr;
};
Calls& Seen();
void Reset();
// DllMain answers FALSE while this is set.
extern bool failAttach;

// The library as installed at `path` for a process of that width; withClassObject false leaves
// DllGetClassObject out of its exports.
Platform::LinkedModule Module(const std::u16string& path, bool is32Bit = false, bool withClassObject = true);

} // namespace TestServer
