// One unit slot of the ASIO driver: the unit's device path, its kept handle, its registration
// with the kernel driver and its two buffer blocks (the host-facing halves and the SharedBuffer
// the kernel driver maps). Every exchange is one synchronous device-control request whose input
// and output are the same record.
#pragma once

#include "Asio2Ours/HostExport.h"

#include <windows.h>

#include "Shared/ControlRecords.h"

class ASIO_HOST_EXPORT CDevOne
{
public:
    CDevOne();
    ~CDevOne();

    CDevOne(const CDevOne&) = delete;
    CDevOne& operator=(const CDevOne&) = delete;

    // Slot number 0-7; slots 0-3 get the path of unit slot + 1, slots 4-7 are never opened.
    void Init(ULONG slot);

    // ---- Requests on a short-lived handle to this slot's path.
    ULONG Probe() const;      // IOCTL_DEVICE_GET_HIGH_SPEED; 0 when the open or the request fails
    ULONG LowLatency() const; // IOCTL_ASIO_GET_LOW_LATENCY; 0 on failure
    // Opens the path, sends one request and closes it again.
    BOOL PathRequest(DWORD code, void* record, DWORD bytes) const;
    static BOOL RequestOnPath(const WCHAR* unitPath, DWORD code, void* record, DWORD bytes);

    // ---- The kept handle.
    // Read without the lock (the host's operations skip a closed unit): read and written whole.
    BOOL IsOpen() const
    {
        return InterlockedCompareExchangePointer((PVOID volatile*)&handle, nullptr, nullptr) !=
               INVALID_HANDLE_VALUE;
    }
    BOOL Open();  // into handle; FALSE when the unit cannot be opened
    void Close(); // waits for a request in progress on the handle
    // One request on the kept handle; FALSE when the handle is closed or the request fails.
    // The handle cannot be closed while a request uses it.
    BOOL Request(DWORD code, void* record, DWORD bytes);

    ULONG ClockRate();        // IOCTL_CLOCK_GET_RATE; 44100 on failure
    ULONG SampleSize();       // IOCTL_ASIO_GET_SAMPLE_SIZE; 2 on failure
    BOOL Register();          // IOCTL_ASIO_REGISTER with registration (in and out)
    BOOL Unregister();        // IOCTL_ASIO_UNREGISTER with registration
    void ClearRegistration(); // isMaster and the five handle and token fields

    // Makes and maps the slot's blocks (create nonzero) or maps the ones it holds again.
    // 1 on success; a failure leaves the slot's blocks as they were.
    BOOL CreateBuffer(ULONG create, ULONG frames, ULONG sampleBytes, ULONG channels);
    BOOL HasBlocks() const { return privateBlock != nullptr && sharedBlock != nullptr; }
    // Unmaps (handle open) and frees both blocks.
    void ReleaseBlocks();

    SharedBufferHeader* Header() const { return shared; }
    BYTE* PrivateBase() const; // the locked private block rounded up to 64 bytes
    SIZE_T PrivateUsableBytes() const;
    SIZE_T SharedBytes() const { return sharedBytes; }

    ULONG index = 0;
    WCHAR path[260];
    HANDLE volatile handle = INVALID_HANDLE_VALUE;
    HGLOBAL privateBlock = nullptr;
    BYTE* privateLocked = nullptr;
    SIZE_T privateBytes = 0;
    HGLOBAL sharedBlock = nullptr;
    SharedBufferHeader* shared = nullptr;
    SIZE_T sharedBytes = 0;
    RegisterBlock registration;
    ULONG busTimeFlag = 0;
    volatile ULONG running = 0;

private:
    void FreeBlocks(HGLOBAL& block, void* locked);
    // Held around every request on the kept handle and around its close: the streaming thread
    // closes a lost unit's handle while a host thread may be using it. It also guards
    // requestBlock.
    CRITICAL_SECTION handleLock;
    // The records of the kept handle's requests travel in the process's own global memory, one
    // block per slot, made once: no allocation per request.
    void* requestBlock = nullptr;
};
