// Fixture for the kernel ASIO session: a started unit (or two), shared buffers in a simulated
// 64-bit or 32-bit process, the ASIO requests sent as that process sends them, its events and
// streaming thread, and direct access to the unit's session for the clock's cases.
#pragma once

#include "Sim/Core/Process.h"
#include "Sys/sysw10/AsioSession.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Tests/Sys/EngineFixture.h"

#include <cstring>
#include <map>

namespace SysTest {

// Layout sizes of a shared buffer with the rings of `periodFrames` periods.
inline ULONG SharedBytes(ULONG periodFrames, ULONG bytesPerSample, ULONG dataOffset = kSharedHeaderBytes)
{
    return dataOffset + kAsioRings * kAsioPeriodsPerRing * periodFrames * bytesPerSample;
}

class AsioFixture : public EngineFixture
{
protected:
    void TearDown() override
    {
        CloseUnitHandles();
        for (auto& block : blocks_) {
            Sim::ProcessScope scope(*block.first);
            block.first->FreeUserMemory(block.second);
        }
        blocks_.clear();
        EngineFixture::TearDown();
    }

    AsioSession* Session(TestUnit* unit = nullptr) { return &Engine(unit)->asioSession; }

    // The active settings the session reads.
    void SetActive(ULONG bufSize2, ULONG lowLatency, ULONG samples32 = 1)
    {
        GlobalSettings* settings = g_Driver.settings;
        KIRQL oldIrql;
        KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
        settings->active.bufSize2 = bufSize2;
        settings->active.asioLL2 = lowLatency;
        settings->active.asio32BitSamples = samples32;
        KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    }

    // A zeroed shared buffer in the process with its dataOffset written; freed at the end.
    UCHAR* SharedBlock(Sim::Process& process, ULONG bytes, ULONG dataOffset = kSharedHeaderBytes)
    {
        Sim::ProcessScope scope(process);
        auto* block = static_cast<UCHAR*>(process.AllocateUserMemory(bytes));
        if (block != nullptr && bytes >= 4) {
            std::memcpy(block, &dataOffset, 4);
        }
        blocks_.push_back({&process, block});
        return block;
    }
    void FreeBlock(Sim::Process& process, UCHAR* block)
    {
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            if (it->second == block) {
                blocks_.erase(it);
                break;
            }
        }
        Sim::ProcessScope scope(process);
        process.FreeUserMemory(block);
    }

    // The process's handle of the unit, kept as a host keeps its own: what its requests set up
    // belongs to it until it is closed.
    HANDLE UnitHandle(Sim::Process& process, TestUnit* unit = nullptr)
    {
        unit = unit != nullptr ? unit : unit_;
        auto key = std::make_pair(&process, unit->controlDevice);
        auto found = handles_.find(key);
        if (found != handles_.end()) {
            return found->second;
        }
        Sim::ProcessScope scope(process);
        HANDLE handle = OpenUnit(unit->number);
        if (handle != INVALID_HANDLE_VALUE) {
            handles_[key] = handle;
        }
        return handle;
    }
    // Closes the kept handles: each file's cleanup releases what its requests set up.
    void CloseUnitHandles()
    {
        for (auto& entry : handles_) {
            Sim::ProcessScope scope(*entry.first.first);
            CloseHandle(entry.second);
        }
        handles_.clear();
    }
    void CloseUnitHandle(Sim::Process& process, TestUnit* unit = nullptr)
    {
        auto found = handles_.find(std::make_pair(&process, (unit != nullptr ? unit : unit_)->controlDevice));
        if (found != handles_.end()) {
            Sim::ProcessScope scope(process);
            CloseHandle(found->second);
            handles_.erase(found);
        }
    }

    // One request from the process on its kept handle; its status as the driver answered it.
    NTSTATUS Send(Sim::Process& process, ULONG code, void* record, ULONG bytes, TestUnit* unit = nullptr)
    {
        HANDLE handle = UnitHandle(process, unit);
        if (handle == INVALID_HANDLE_VALUE) {
            return STATUS_UNSUCCESSFUL;
        }
        Sim::ProcessScope scope(process);
        void* user = process.AllocateUserMemory(bytes);
        std::memcpy(user, record, bytes);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(handle, code, user, bytes, user, bytes, &returned, nullptr);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        std::memcpy(record, user, bytes);
        process.FreeUserMemory(user);
        if (ok) {
            return STATUS_SUCCESS;
        }
        return error == RtlNtStatusToDosError(STATUS_INVALID_PARAMETER) ? STATUS_INVALID_PARAMETER
               : error == RtlNtStatusToDosError(STATUS_ACCESS_DENIED)   ? STATUS_ACCESS_DENIED
                                                                        : STATUS_UNSUCCESSFUL;
    }
    // A request without handles or user memory, sent from kernel mode so its status is seen whole.
    NTSTATUS Kernel(ULONG code, void* record, ULONG bytes, TestUnit* unit = nullptr)
    {
        return KernelIoctl(unit != nullptr ? unit : unit_, code, record, bytes, bytes).status;
    }

    NTSTATUS Map(Sim::Process& process, const UCHAR* block, ULONG bytes, ULONG periodFrames, ULONG ringFrames,
                 TestUnit* unit = nullptr)
    {
        if (process.Is32Bit()) {
            BufferMapRequest32 request = {0, periodFrames, ringFrames, (uint32_t)(uintptr_t)block, bytes};
            return Send(process, IOCTL_ASIO_MAP_BUFFER, &request, sizeof(request), unit);
        }
        BufferMapRequest request = {0, periodFrames, ringFrames, 0, (uint64_t)(uintptr_t)block, bytes, 0};
        return Send(process, IOCTL_ASIO_MAP_BUFFER, &request, sizeof(request), unit);
    }
    // Maps a buffer of 64 periods of `periodFrames` with 4-byte samples.
    UCHAR* MapRings(Sim::Process& process, ULONG periodFrames, TestUnit* unit = nullptr)
    {
        ULONG bytes = SharedBytes(periodFrames, 4);
        UCHAR* block = SharedBlock(process, bytes);
        EXPECT_EQ(STATUS_SUCCESS,
                  Map(process, block, bytes, periodFrames, kAsioPeriodsPerRing * periodFrames, unit));
        return block;
    }

    HANDLE NewEvent(Sim::Process& process)
    {
        Sim::ProcessScope scope(process);
        return CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    static uint64_t Wide(HANDLE handle) { return (uint64_t)(int64_t)(intptr_t)handle; }

    RegisterBlock Registration(Sim::Process& process, bool master, HANDLE thread = nullptr)
    {
        RegisterBlock block = {};
        block.isMaster = master ? 1 : 0;
        block.statusEvent = master ? Wide(NewEvent(process)) : 0;
        block.unitEvent = Wide(NewEvent(process));
        block.clientThread = Wide(thread);
        return block;
    }
    NTSTATUS Register(Sim::Process& process, RegisterBlock* block, TestUnit* unit = nullptr)
    {
        return Send(process, IOCTL_ASIO_REGISTER, block, sizeof(*block), unit);
    }
    NTSTATUS Unregister(Sim::Process& process, RegisterBlock* block, TestUnit* unit = nullptr)
    {
        return Send(process, IOCTL_ASIO_UNREGISTER, block, sizeof(*block), unit);
    }
    NTSTATUS StartUnit0(TestUnit* unit = nullptr)
    {
        StartRequest request = {};
        return Kernel(IOCTL_ASIO_START, &request, sizeof(request), unit);
    }
    NTSTATUS Arm(Sim::Process& process, HANDLE periodEvent, TestUnit* unit = nullptr)
    {
        StartRequest request = {0, 0, 1, 0, Wide(periodEvent)};
        return Send(process, IOCTL_ASIO_START, &request, sizeof(request), unit);
    }
    NTSTATUS Stop(ULONG periodEvents, TestUnit* unit = nullptr)
    {
        StopRequest request = {0, periodEvents, 0};
        return Kernel(IOCTL_ASIO_STOP, &request, sizeof(request), unit);
    }
    PositionBlock Position(ULONG clientTimeMs = 0)
    {
        PositionBlock block = {0, clientTimeMs, 0, 0};
        EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_GET_POSITION, &block, sizeof(block)));
        return block;
    }

    // The header through the driver's own mapping.
    static ULONG HeaderField(AsioSession* session, size_t offset)
    {
        return *(volatile ULONG*)((UCHAR*)session->header + offset);
    }
    static void SetHeaderField(AsioSession* session, size_t offset, ULONG value)
    {
        *(volatile ULONG*)((UCHAR*)session->header + offset) = value;
    }

    std::vector<std::pair<Sim::Process*, UCHAR*>> blocks_;
    std::map<std::pair<Sim::Process*, PDEVICE_OBJECT>, HANDLE> handles_;
};

} // namespace SysTest
