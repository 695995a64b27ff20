// The resource-name forms of dialogs, menus and accelerators: each finds its resource in the
// module and hands its bytes to the in-memory form. Accelerator resources are arrays of 8-byte
// entries (flags, key, command, padding), the last marked by 0x80 in its flags.
#include "Platform/User/UserInternal.h"

#include <cstring>
#include <vector>

using namespace User;

namespace {

const void* Find(HINSTANCE instance, LPCWSTR name, LPCWSTR type, DWORD* size)
{
    HRSRC info = FindResourceW(instance, name, type);
    if (!info) {
        SetLastError(1814); // ERROR_RESOURCE_NAME_NOT_FOUND
        return nullptr;
    }
    HGLOBAL data = LoadResource(instance, info);
    if (size) {
        *size = SizeofResource(instance, info);
    }
    return data ? LockResource(data) : nullptr;
}

} // namespace

HWND CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam)
{
    const void* data = Find(hInstance, lpTemplateName, RT_DIALOG, nullptr);
    return data ? CreateDialogIndirectParamW(hInstance, static_cast<LPCDLGTEMPLATEW>(data), hWndParent,
                                             lpDialogFunc, dwInitParam)
                : nullptr;
}

INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam)
{
    const void* data = Find(hInstance, lpTemplateName, RT_DIALOG, nullptr);
    return data ? DialogBoxIndirectParamW(hInstance, static_cast<LPCDLGTEMPLATEW>(data), hWndParent,
                                          lpDialogFunc, dwInitParam)
                : -1;
}

HMENU LoadMenuW(HINSTANCE hInstance, LPCWSTR lpMenuName)
{
    const void* data = Find(hInstance, lpMenuName, RT_MENU, nullptr);
    return data ? LoadMenuIndirectW(data) : nullptr;
}

HACCEL LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR lpTableName)
{
    DWORD size = 0;
    auto* bytes = static_cast<const BYTE*>(Find(hInstance, lpTableName, RT_ACCELERATOR, &size));
    if (!bytes) {
        return nullptr;
    }
    std::vector<ACCEL> table;
    for (DWORD offset = 0; offset + 8 <= size; offset += 8) {
        WORD flags;
        WORD key;
        WORD id;
        std::memcpy(&flags, bytes + offset, 2);
        std::memcpy(&key, bytes + offset + 2, 2);
        std::memcpy(&id, bytes + offset + 4, 2);
        table.push_back({static_cast<BYTE>(flags & 0x7F), key, id});
        if (flags & 0x80) {
            break;
        }
    }
    return table.empty() ? nullptr : CreateAcceleratorTableW(table.data(), static_cast<int>(table.size()));
}
