// Debug output of kernel code: DbgPrint and DbgPrintEx. The host keeps every line in the
// machine's debug log (DbgHost.h) with its component and level; none is filtered out.
#pragma once

#include "Platform/Nt/NtTypes.h"

#include <stdarg.h>

// Levels of DbgPrintEx: a level number 0-31, or a mask of levels with DPFLTR_MASK set.
#define DPFLTR_ERROR_LEVEL   0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL   2
#define DPFLTR_INFO_LEVEL    3
#define DPFLTR_MASK          0x80000000

// Components of DbgPrintEx that third-party drivers use.
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_IHVAUDIO_ID  79

// Formats as the kernel's narrow printf: %s, %hs and %S... as in the safe-string routines but
// with %s and %c narrow and %S and %C wide. A line longer than 512 characters is cut.
// Callable at any IRQL. Answers STATUS_SUCCESS.
extern "C" {
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);
}
