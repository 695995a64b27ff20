// <ole2.h> in the host build: Platform's ole32.
#pragma once
#include "Platform/Win32/ObjBase.h"
