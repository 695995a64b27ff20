// In the host build the driver is a shared library whose own symbols are hidden, as a DLL's are;
// the few classes its tests reach directly are exported. Nothing on Windows.
#pragma once

#if defined(_WIN32)
#define ASIO_HOST_EXPORT
#else
#define ASIO_HOST_EXPORT __attribute__((visibility("default")))
#endif
