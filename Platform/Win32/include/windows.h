// <windows.h> in the host build: Platform's Win32.
#pragma once
#include "Platform/Win32/Windows.h"
