// Test helper: memory in a simulated process's user space, the only memory its user buffers may
// name; freed when the helper goes.
#pragma once

#include "Sim/Core/Process.h"

#include <cstddef>
#include <cstring>

namespace TestSupport {

template <typename T = unsigned char> class UserBuffer
{
public:
    // `count` elements of T, zeroed, or a copy of `initial` when given.
    explicit UserBuffer(Sim::Process& process, size_t count = 1, const T* initial = nullptr)
        : process_(process), count_(count),
          data_(static_cast<T*>(process.AllocateUserMemory(count * sizeof(T))))
    {
        if (initial != nullptr && data_ != nullptr) {
            std::memcpy(static_cast<void*>(data_), initial, count * sizeof(T));
        }
    }
    ~UserBuffer()
    {
        if (data_ != nullptr) {
            process_.FreeUserMemory(data_);
        }
    }
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;

    T* get() const { return data_; }
    T& operator*() const { return *data_; }
    T* operator->() const { return data_; }
    T& operator[](size_t index) const { return data_[index]; }
    size_t bytes() const { return count_ * sizeof(T); }

private:
    Sim::Process& process_;
    size_t count_;
    T* data_;
};

} // namespace TestSupport
