// Included first by every host-only header (the hooks that the simulation and the tests use and
// that a Windows driver could not see). The driver's sources are compiled with
// PLATFORM_DRIVER_CODE defined, so a driver source that reaches such a header fails to build.
#pragma once

#if defined(PLATFORM_DRIVER_CODE)
#error "host-only header included by driver code: the driver sees only what Windows gives it"
#endif
