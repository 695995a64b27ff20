// Kernel streaming's user-mode helpers (ksuser): opening a pin on an open filter.
#pragma once

#include "Platform/PortCls/Ks.h"
#include "Platform/Win32/Windows.h"

// Opens a pin of the filter: Connect is followed in memory by the pin's KSDATAFORMAT (its
// FormatSize bytes). The pin's handle is not opened for synchronous I/O, so a request that waits
// on it (a read) does not hold back the others. Answers ERROR_SUCCESS or a Win32 error.
DWORD KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                  PHANDLE ConnectionHandle);
