// The 32-bit build's file name and control-panel command line: the panel is a 64-bit program,
// started through the companion program VXAH4420 with the panel's file name.
#include "Asio2Ours/AsioBuild.h"

#include <stdio.h>

const char kServerFileName[] = "Vxaw4420.dll";

void FormatPanelCommand(char* line, size_t size)
{
    snprintf(line, size, "%s %s DrvConfig %d", "Vxah4420.exe", "Vxdp4420.exe", 0);
}
