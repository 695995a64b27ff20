// The 64-bit build's file name and control-panel command line.
#include "Asio2Ours/AsioBuild.h"

#include <stdio.h>

const char kServerFileName[] = "Vxas4420.dll";

void FormatPanelCommand(char* line, size_t size)
{
    snprintf(line, size, "%s DrvConfig %d", "Vxdp4420.exe", 0);
}
