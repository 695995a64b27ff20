// The program's one application object and its entry (the Windows build's program; on the
// simulated machine each started program makes its own object and runs the same entry).
#include "DrvProp3/DrvPropApp.h"

CDrvPropApp theApp;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand)
{
    return AfxWinMain(instance, previous, commandLine, showCommand);
}
