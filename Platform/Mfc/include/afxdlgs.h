// The MFC subset, over Win32 (Platform/Mfc).
#pragma once
#include "../Afx.h"
