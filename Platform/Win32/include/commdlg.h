// The host build's <commdlg.h>.
#include "Platform/Win32/CommDlg.h"
