// <gdiplus.h> in the host build: Platform's GDI+.
#pragma once
#include "Platform/Win32/GdiPlus.h"
