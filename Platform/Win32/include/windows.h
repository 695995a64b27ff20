// The host build's <windows.h>: Platform's Win32 headers.
#include "Platform/Win32/Windows.h"
