// The kernel driver's one view of its platform: the toolchain's kernel, port class, KS and USB
// headers in the Windows build, the host platform in the host build. No other file of the
// driver asks which build it is in.
#pragma once

#if defined(_WIN32)
#include "Platform/WinPrelude/KernelPrelude.h"
#else
#include "Platform/Nt/Kernel.h"
#endif
