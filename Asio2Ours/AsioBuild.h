// What differs between the 64-bit build (VXAS4420) and the 32-bit build (VXAW4420, Asio3264/):
// the file name that registration writes and the program that controlPanel starts, with its
// arguments.
#pragma once

#include <windows.h>

// The library's file name as registered under InprocServer32.
extern const char kServerFileName[];

// The file name of the program controlPanel starts; the package installs it beside this library.
extern const char kPanelProgram[];
// The arguments that follow the program on its command line.
void FormatPanelArguments(char* line, size_t size);
