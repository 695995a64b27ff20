// The host build's <commctrl.h>: the common controls the panel uses.
#pragma once
#include "Platform/Win32/CommCtrl.h"
