// VirtualAlloc and VirtualFree over the calling process's user memory, so that a buffer a program
// takes from them is one a driver may probe, lock and map.
#include "Platform/Win32/Windows.h"

#include "Sim/Core/Process.h"

namespace {

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    Sim::Process& process = Sim::RequireUserProcess("VirtualAlloc");
    if (lpAddress != nullptr || dwSize == 0 || flAllocationType != (MEM_COMMIT | MEM_RESERVE) ||
        (flProtect != PAGE_READWRITE && flProtect != PAGE_READONLY)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* pages = process.AllocateUserMemory(dwSize);
    if (pages == nullptr) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flProtect == PAGE_READONLY) {
        process.ProtectUserMemory(pages, false);
    }
    return pages;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    Sim::Process& process = Sim::RequireUserProcess("VirtualFree");
    // Releasing takes the whole region: size 0 and the region's own address.
    if (dwFreeType != MEM_RELEASE || dwSize != 0 || lpAddress == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!process.FreeUserMemory(lpAddress)) {
        return Fail(ERROR_INVALID_ADDRESS);
    }
    return TRUE;
}
