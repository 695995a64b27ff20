// A small ASIO host for the Windows build's check under Wine: finds the driver under
// HKLM\SOFTWARE\ASIO, creates it through CoCreateInstance with its CLSID as the interface
// identifier, as hosts do, and prints what it answers, one line each:
//   clsid {...}, created, name <name>, version <n>, init <n>, error <text>, future0 <n>,
//   channels <n>, outputReady <n>, controlPanel <n>, released <n>
// The control panel is started only with the argument "panel" (the check plants a program under
// the panel's name first; without one beside the driver a message box would be shown).
// Exit code 0 when every step could be made, 1 otherwise.
#include "Platform/Asio/AsioInterface.h"

#include <stdio.h>
#include <string.h>

namespace {

bool ReadDriverClass(CLSID* classId, char (&text)[64])
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\TALO-STATION", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        printf("no driver key\n");
        return false;
    }
    DWORD type = 0;
    DWORD size = sizeof(text) - 1;
    LONG status = RegQueryValueExA(key, "CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        printf("no CLSID value\n");
        return false;
    }
    text[size] = '\0';
    WCHAR wide[64] = {};
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 64);
    return SUCCEEDED(CLSIDFromString(wide, classId));
}

} // namespace

int main(int argc, char** argv)
{
    const bool panel = argc > 1 && strcmp(argv[1], "panel") == 0;
    if (FAILED(CoInitialize(nullptr))) {
        printf("CoInitialize failed\n");
        return 1;
    }
    CLSID classId = {};
    char text[64] = {};
    if (!ReadDriverClass(&classId, text)) {
        CoUninitialize();
        return 1;
    }
    printf("clsid %s\n", text);
    IASIO* driver = nullptr;
    HRESULT hr =
        CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, reinterpret_cast<void**>(&driver));
    if (FAILED(hr) || driver == nullptr) {
        printf("CoCreateInstance failed 0x%08lx\n", static_cast<unsigned long>(hr));
        CoUninitialize();
        return 1;
    }
    printf("created\n");
    char name[32] = {};
    driver->getDriverName(name);
    printf("name %s\n", name);
    printf("version %ld\n", static_cast<long>(driver->getDriverVersion()));
    printf("init %ld\n", static_cast<long>(driver->init(nullptr)));
    char message[124] = {};
    driver->getErrorMessage(message);
    printf("error %s\n", message);
    printf("future0 %ld\n", static_cast<long>(driver->future(0, nullptr)));
    LONG inputs = -1;
    LONG outputs = -1;
    ASIOError channels = driver->getChannels(&inputs, &outputs);
    printf("channels %ld %ld %ld\n", static_cast<long>(channels), static_cast<long>(inputs),
           static_cast<long>(outputs));
    printf("outputReady %ld\n", static_cast<long>(driver->outputReady()));
    if (panel) {
        printf("controlPanel %ld\n", static_cast<long>(driver->controlPanel()));
    }
    printf("released %lu\n", static_cast<unsigned long>(driver->Release()));
    CoUninitialize();
    return 0;
}
