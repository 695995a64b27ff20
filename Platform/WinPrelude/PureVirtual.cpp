// The kernel image's pure virtual call: the C++ run time that would supply it is user mode, and
// an unresolved weak reference would leave a jump to address 0 in every abstract class's table.
// A call through such a slot uses an object during its construction or after its destruction;
// the machine stops with KERNEL_SECURITY_CHECK_FAILURE (0x139), first parameter 7
// (FAST_FAIL_FATAL_APP_EXIT, the code the C run time's abort reports), raised by the fast-fail
// interrupt the kernel's own checks use, with this routine's caller on the stack.
#include "Platform/WinPrelude/KernelPrelude.h"

namespace {
constexpr unsigned int kFastFailFatalAppExit = 7;
}

extern "C" [[noreturn]] void __cxa_pure_virtual()
{
    __asm__ volatile("int $0x29" : : "c"(kFastFailFatalAppExit) : "memory");
    __builtin_unreachable();
}
