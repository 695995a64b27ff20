// The 32-bit build's file name and control-panel program: the panel is a 64-bit program,
// started through the companion program VXAH4420 with the panel's file name. The companion is
// installed beside this library; how it finds the panel is its own business.
#include "Asio2Ours/AsioBuild.h"

#include <stdio.h>

const char kServerFileName[] = "Vxaw4420.dll";
const char kPanelProgram[] = "Vxah4420.exe";

void FormatPanelArguments(char* line, size_t size)
{
    snprintf(line, size, "%s DrvConfig %d", "Vxdp4420.exe", 0);
}
