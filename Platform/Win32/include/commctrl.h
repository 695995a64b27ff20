// The host build's <commctrl.h>: the common controls the panel uses.
#include "Platform/Win32/CommCtrl.h"
