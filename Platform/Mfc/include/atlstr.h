// ATL strings: CString of the MFC subset.
#pragma once
#include "../AfxString.h"
