// Test helper: runs an action inside the exception guard that driver code puts around user
// buffers, and answers the status it raised (STATUS_SUCCESS when none).
#pragma once

#include "Platform/Nt/Kernel.h"

#include <functional>

namespace TestSupport {

inline NTSTATUS Guarded(const std::function<void()>& action)
{
    __try {
        action();
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

} // namespace TestSupport
