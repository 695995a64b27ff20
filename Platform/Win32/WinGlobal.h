// kernel32's global memory blocks (GlobalAlloc and its family), as ole32's streams over them use.
#pragma once

#include "Platform/Win32/Windows.h"

typedef HANDLE HGLOBAL;

#define GMEM_FIXED    0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND          (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR          (GMEM_FIXED | GMEM_ZEROINIT)

// A movable block's handle is not its address: GlobalLock gives the address. NULL on failure.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
LPVOID GlobalLock(HGLOBAL hMem);
// FALSE once the lock count reaches zero (with the last error NO_ERROR) or on error.
BOOL GlobalUnlock(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
// NULL on success; the handle itself when it is not a live block.
HGLOBAL GlobalFree(HGLOBAL hMem);
