// Defines the GUIDs that the kernel headers declare with DEFINE_GUID (port class's interface
// and class identifiers among them): the toolchain ships no library holding them. Each one is
// a selectany definition, so the linker keeps one copy. KS's GUIDs come from the toolchain's
// ksguid library instead.
#include <initguid.h>

#include "Platform/WinPrelude/KernelPrelude.h"
