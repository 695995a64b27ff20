// The driver-wide objects.
#include "DriverGlobals.h"
#include "AsioClients.h"
#include "PoolTags.h"

DriverGlobals g_Driver;

namespace {

// Copies the service key into non-paged pool with a terminating zero; false without memory.
bool CopyRegistryPath(PCUNICODE_STRING registryPath)
{
    // Returns true without copying when a copy already exists, so a repeated initialise keeps the
    // first path, and also when no path or buffer is given; only a failed allocation reports
    // false.
    if (g_Driver.registryPath.Buffer != nullptr || registryPath == nullptr ||
        registryPath->Buffer == nullptr) {
        return true;
    }
    // The length is rounded down to whole WCHARs and capped so that the terminator still fits in a
    // USHORT MaximumLength: a Length of 7 bytes copies 6 and allocates 8.
    USHORT bytes = registryPath->Length & ~1;
    if (bytes > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) {
        bytes = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
    }
    PWCHAR copy = (PWCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, bytes + sizeof(WCHAR), kTagRegistry);
    if (copy == nullptr) {
        return false;
    }
    RtlCopyMemory(copy, registryPath->Buffer, bytes);
    copy[bytes / sizeof(WCHAR)] = UNICODE_NULL;
    g_Driver.registryPath.Buffer = copy;
    g_Driver.registryPath.Length = bytes;
    g_Driver.registryPath.MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    return true;
}

} // namespace

NTSTATUS DriverGlobalsInitialize(PCUNICODE_STRING registryPath)
{
    PAGED_CODE();
    KeInitializeSpinLock(&g_Driver.adapterLock);
    InitializeListHead(&g_Driver.handles);
    InterlockedExchange(&g_Driver.numberedUnits, 0);
    RtlZeroMemory(g_Driver.units, sizeof(g_Driver.units));
    AsioClientsInitialize();
    // The path copy is attempted before the settings, and a failure of either is reported only
    // after both have been tried, so one release frees whatever was built.
    bool pathCopied = CopyRegistryPath(registryPath);
    // Settings are built only when absent, so calling this again keeps the existing settings.
    if (g_Driver.settings == nullptr) {
        g_Driver.settings = GlobalSettingsCreate();
    }
    if (!pathCopied || g_Driver.settings == nullptr) {
        // The driver does not load: nothing that was built stays behind.
        DriverGlobalsRelease();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void DriverGlobalsRelease()
{
    PAGED_CODE();
    // Buffer goes back to nullptr, so a second release frees nothing and a later initialise copies
    // the path again instead of skipping it.
    if (g_Driver.registryPath.Buffer != nullptr) {
        ExFreePoolWithTag(g_Driver.registryPath.Buffer, kTagRegistry);
        g_Driver.registryPath.Buffer = nullptr;
        g_Driver.registryPath.Length = 0;
        g_Driver.registryPath.MaximumLength = 0;
    }
    GlobalSettingsFree(g_Driver.settings);
    g_Driver.settings = nullptr;
    AsioClientsRelease();
}
