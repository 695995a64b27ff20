// The ASIO driver's width: the 32-bit build sends the narrow buffer-map request and
// sign-extends its 32-bit handles into the registration's 64-bit fields. The 32-bit Windows
// build knows it from the compiler; the host build of the 32-bit library defines
// ASIO_DRIVER_32BIT itself.
#pragma once

#include <windows.h>

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64) && !defined(ASIO_DRIVER_32BIT)
#define ASIO_DRIVER_32BIT 1
#endif

inline uint64_t HandleField(HANDLE handle)
{
#if defined(ASIO_DRIVER_32BIT)
    return (uint64_t)(int64_t)(int32_t)(LONG_PTR)handle;
#else
    return (uint64_t)(LONG_PTR)handle;
#endif
}
