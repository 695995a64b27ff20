// Construction of the driver's C++ objects in pool memory: new (pool, tag) T(...) allocates,
// zeroes and constructs; a failed allocation yields nullptr and constructs nothing. Objects are
// destroyed by an explicit destructor call and ExFreePoolWithTag.
#pragma once

#include "KernelApi.h"

inline void* operator new(decltype(sizeof(0)) size, POOL_TYPE poolType, ULONG tag) noexcept
{
    void* memory = ExAllocatePoolWithTag(poolType, size, tag);
    if (memory != nullptr) {
        RtlZeroMemory(memory, size);
    }
    return memory;
}

inline void operator delete(void* memory, POOL_TYPE, ULONG tag) noexcept
{
    if (memory != nullptr) {
        ExFreePoolWithTag(memory, tag);
    }
}
