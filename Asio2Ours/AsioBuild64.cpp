// The 64-bit build's file name and control-panel program: the panel itself.
#include "Asio2Ours/AsioBuild.h"

#include <stdio.h>

const char kServerFileName[] = "Vxas4420.dll";
const char kPanelProgram[] = "Vxdp4420.exe";

void FormatPanelArguments(char* line, size_t size)
{
    snprintf(line, size, "DrvConfig %d", 0);
}
