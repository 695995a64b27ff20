// Compiled (never run) with the driver's build settings: the kernel driver's platform header must
// bring in no standard-library header beyond what a Windows driver has. Host-only hooks are kept
// out by PLATFORM_DRIVER_CODE (see Platform/Nt/HostOnly.h); this file catches the C++ library.
#include "Sys/sysw10/KernelApi.h"

#if defined(_GLIBCXX_STRING) || defined(_GLIBCXX_MAP) || defined(_GLIBCXX_VECTOR) ||                         \
    defined(_GLIBCXX_FUNCTIONAL) || defined(_GLIBCXX_MEMORY) || defined(_GLIBCXX_STDEXCEPT) ||               \
    defined(_GLIBCXX_OPTIONAL) || defined(_GLIBCXX_STRING_VIEW) || defined(_GLIBCXX_MUTEX) ||                \
    defined(_GLIBCXX_ATOMIC) || defined(_GLIBCXX_FILESYSTEM) || defined(_GLIBCXX_IOSTREAM) ||                \
    defined(_GLIBCXX_THREAD)
#error "a C++ library header reaches the kernel driver through its platform header"
#endif

#if !defined(PLATFORM_DRIVER_CODE)
#error "compile this file with the driver's definitions"
#endif
