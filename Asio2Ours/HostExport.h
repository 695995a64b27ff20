// In the host build the driver is a shared library whose own symbols are hidden, as a DLL's are;
// the few classes its tests reach directly are exported. Nothing on Windows.
#pragma once

#if defined(_WIN32)
#define ASIO_HOST_EXPORT
#else
#define ASIO_HOST_EXPORT __attribute__((visibility("default")))
#endif

// Around a group of declarations (the library's exports).
#if defined(_WIN32)
#define ASIO_HOST_EXPORTS_BEGIN
#define ASIO_HOST_EXPORTS_END
#else
#define ASIO_HOST_EXPORTS_BEGIN _Pragma("GCC visibility push(default)")
#define ASIO_HOST_EXPORTS_END   _Pragma("GCC visibility pop")
#endif
