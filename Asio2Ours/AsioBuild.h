// What differs between the 64-bit build (VXAS4420) and the 32-bit build (VXAW4420, Asio3264/):
// the file name that registration writes and the control panel's command line.
#pragma once

#include <windows.h>

// The library's file name as registered under InprocServer32.
extern const char kServerFileName[];

// The command line controlPanel runs, formatted into a 128-byte buffer.
void FormatPanelCommand(char* line, size_t size);
constexpr size_t kPanelCommandBytes = 128;
