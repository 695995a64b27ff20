// The host build's <commdlg.h>.
#pragma once
#include "Platform/Win32/CommDlg.h"
