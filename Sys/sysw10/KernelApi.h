// The kernel driver's one platform header: every kernel source includes this and nothing
// else of the platform. The Windows build gets the toolchain's kernel headers, the host build
// the stand-in of Platform/Nt.
#pragma once

#if defined(_WIN32)
#include "Platform/WinPrelude/KernelPrelude.h"
#else
#include "Platform/Nt/Kernel.h"
#endif
