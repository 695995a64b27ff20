// Self-registration: the class under HKCR\CLSID with its in-process server path, and the
// driver's key under HKLM\SOFTWARE\ASIO that hosts list drivers from. Registry failures are
// skipped: both exports answer S_OK. No registry-view flag is given, so each build registers
// in the view of the process that loads it.
#include "Asio2Ours/AsioBuild.h"
#include "Asio2Ours/AsioOurs.h"
#include "Asio2Ours/DllExports.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr DWORD kMaxServerValueBytes = 360;
constexpr char kAsioKey[] = "SOFTWARE\\ASIO";

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
void ClassIdString(char (&text)[40])
{
    const GUID& g = CLSID_TaloStation;
    snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
             g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// The system directory without one trailing backslash, a backslash and the library's name.
void ServerPath(char (&path)[MAX_PATH + 32])
{
    char directory[MAX_PATH] = {};
    UINT length = GetSystemDirectoryA(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        directory[0] = '\0';
        length = 0;
    }
    if (length > 0 && directory[length - 1] == '\\') {
        directory[length - 1] = '\0';
    }
    snprintf(path, sizeof(path), "%s\\%s", directory, kServerFileName);
}

bool KeyExists(HKEY root, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, name, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// A key that opens for reading stays as it is; otherwise it is created below its parent.
void CreateKey(HKEY root, const char* parent, const char* name)
{
    char full[512];
    snprintf(full, sizeof(full), "%s\\%s", parent, name);
    if (KeyExists(root, full)) {
        return;
    }
    HKEY parentKey = nullptr;
    if (RegOpenKeyExA(root, parent, 0, KEY_ALL_ACCESS, &parentKey) != ERROR_SUCCESS) {
        return;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(parentKey, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        &disposition) == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
    RegCloseKey(parentKey);
}

// A REG_SZ value with its terminating NUL.
void SetString(HKEY root, const char* keyName, const char* valueName, const char* text)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyName, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return;
    }
    RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>(strlen(text) + 1));
    RegCloseKey(key);
}

// Deletes the subkeys first (the registry deletes only keys without subkeys), stopping at the
// first one that cannot be deleted.
bool DeleteTree(HKEY parent, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, name, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    for (;;) {
        char subkey[257];
        DWORD length = sizeof(subkey);
        if (RegEnumKeyExA(key, 0, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        if (!DeleteTree(key, subkey)) {
            RegCloseKey(key);
            return false;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyA(parent, name) == ERROR_SUCCESS;
}

// The default value of the class's InprocServer32 key; empty when it cannot be read or is too
// long.
void ReadServerValue(const char* classKey, char (&value)[kMaxServerValueBytes + 1])
{
    value[0] = '\0';
    char name[512];
    snprintf(name, sizeof(name), "%s\\%s", classKey, "InprocServer32");
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, name, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        size < kMaxServerValueBytes) {
        if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS) {
            size = 0;
        }
        value[size] = '\0'; // the stored value need not end with a NUL
    }
    RegCloseKey(key);
}

} // namespace

STDAPI DllRegisterServer()
{
    char classId[40];
    ClassIdString(classId);
    char serverPath[MAX_PATH + 32];
    ServerPath(serverPath);
    char classKey[64];
    snprintf(classKey, sizeof(classKey), "%s\\%s", "CLSID", classId);

    bool writeClass = true;
    if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
        char current[kMaxServerValueBytes + 1];
        ReadServerValue(classKey, current);
        if (lstrcmpiA(current, serverPath) != 0) {
            writeClass = false; // another server's registration of the same class: kept
        } else {
            DeleteTree(HKEY_CLASSES_ROOT, classKey);
        }
    }
    if (writeClass) {
        char inprocKey[128];
        snprintf(inprocKey, sizeof(inprocKey), "%s\\%s\\%s", "CLSID", classId, "InprocServer32");
        CreateKey(HKEY_CLASSES_ROOT, "CLSID", classId);
        SetString(HKEY_CLASSES_ROOT, classKey, nullptr, kAsioDriverName);
        CreateKey(HKEY_CLASSES_ROOT, classKey, "InprocServer32");
        SetString(HKEY_CLASSES_ROOT, inprocKey, nullptr, serverPath);
        SetString(HKEY_CLASSES_ROOT, inprocKey, "ThreadingModel", "Apartment");
    }

    char driverKey[64];
    snprintf(driverKey, sizeof(driverKey), "%s\\%s", kAsioKey, kAsioDriverName);
    if (KeyExists(HKEY_LOCAL_MACHINE, kAsioKey)) {
        if (KeyExists(HKEY_LOCAL_MACHINE, driverKey)) {
            DeleteTree(HKEY_LOCAL_MACHINE, driverKey);
        }
    } else {
        CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    }
    CreateKey(HKEY_LOCAL_MACHINE, kAsioKey, kAsioDriverName);
    SetString(HKEY_LOCAL_MACHINE, driverKey, "CLSID", classId);
    SetString(HKEY_LOCAL_MACHINE, driverKey, "Description", kAsioDriverName);
    return S_OK;
}

STDAPI DllUnregisterServer()
{
    char classId[40];
    ClassIdString(classId);
    char classKey[64];
    snprintf(classKey, sizeof(classKey), "%s\\%s", "CLSID", classId);
    if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
        HKEY classes = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_ALL_ACCESS, &classes) == ERROR_SUCCESS) {
            DeleteTree(classes, classId);
            RegCloseKey(classes);
        }
    }
    char driverKey[64];
    snprintf(driverKey, sizeof(driverKey), "%s\\%s", kAsioKey, kAsioDriverName);
    if (KeyExists(HKEY_LOCAL_MACHINE, kAsioKey) && KeyExists(HKEY_LOCAL_MACHINE, driverKey)) {
        DeleteTree(HKEY_LOCAL_MACHINE, driverKey);
    }
    return S_OK;
}
