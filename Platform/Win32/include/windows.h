// <windows.h> in the host build: Platform's Win32.
#pragma once
#include "Platform/Win32/Windows.h"
#include "Platform/Win32/WinGlobal.h"        // kernel32 declares the global memory functions with the rest
#include "Platform/Win32/WinUserClipboard.h" // user32's clipboard, whose data are global memory blocks
