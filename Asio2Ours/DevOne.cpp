// One unit slot: the unit's path, its kept handle with its requests, its registration and its
// two buffer blocks.
#include "Asio2Ours/DevOne.h"

#include "Asio2Ours/DriverWidth.h"
#include "Shared/ControlCodes.h"

#include <string.h>

namespace {

// Init joins this name between the device prefix and the unit number to form each slot's path.
const WCHAR kUnitBaseName[] = L"Vxwm4420";

// Read and write access with no sharing, on an existing device only; a failure gives
// INVALID_HANDLE_VALUE, which every caller tests.
HANDLE OpenPath(const WCHAR* path)
{
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// The largest record (the host name); every request's record fits a block of this size.
constexpr DWORD kRequestBlockBytes = sizeof(HostNameBlock);

// One request whose record is copied through a block of the process's global memory.
BOOL HandleRequest(HANDLE handle, DWORD code, void* record, DWORD bytes, void* block)
{
    DWORD returned = 0;
    // A request with no record goes out with no buffers, so the request block is neither needed
    // nor checked.
    if (record == nullptr || bytes == 0) {
        return DeviceIoControl(handle, code, nullptr, 0, nullptr, 0, &returned, nullptr);
    }
    // A record larger than the block is refused rather than copied past its end, and a block whose
    // allocation failed fails the request.
    if (block == nullptr || bytes > kRequestBlockBytes) {
        return FALSE;
    }
    memcpy(block, record, bytes);
    // The same block is the input and the output with the same size, so the kernel driver's answer
    // lands over the sent record.
    BOOL ok = DeviceIoControl(handle, code, block, bytes, block, bytes, &returned, nullptr);
    // The caller's record changes only on success, so the defaults callers put in it stay
    // untouched after a failure.
    if (ok) {
        memcpy(record, block, bytes);
    }
    return ok;
}

} // namespace

CDevOne::CDevOne()
{
    path[0] = 0;
    memset(&registration, 0, sizeof(registration));
    InitializeCriticalSection(&handleLock);
    // When this allocation fails, requests with a record on the kept handle fail in HandleRequest,
    // while requests without one still go out.
    requestBlock = (void*)GlobalAlloc(GMEM_FIXED, kRequestBlockBytes);
}

CDevOne::~CDevOne()
{
    Close();
    ReleaseBlocks();
    DeleteCriticalSection(&handleLock);
    if (requestBlock != nullptr) {
        GlobalFree((HGLOBAL)requestBlock);
    }
}

void CDevOne::Init(ULONG slot)
{
    index = slot;
    path[0] = 0;
    // Slots 4 and above keep this empty path, so Open, PathRequest and RequestOnPath fail for them
    // without touching a device.
    if (slot < 4) {
        // "\\.\" + base name + "00" + unit number (1-4)
        const WCHAR prefix[] = L"\\\\.\\";
        ULONG n = 0;
        for (ULONG i = 0; prefix[i] != 0; ++i) {
            path[n++] = prefix[i];
        }
        for (ULONG i = 0; kUnitBaseName[i] != 0; ++i) {
            path[n++] = kUnitBaseName[i];
        }
        path[n++] = L'0';
        path[n++] = L'0';
        // L'1' + slot gives '1' to '4' for slots 0-3; slot 2, for example, ends its path in "003".
        path[n++] = (WCHAR)(L'1' + slot);
        path[n] = 0;
    }
}

BOOL CDevOne::PathRequest(DWORD code, void* record, DWORD bytes) const
{
    return RequestOnPath(path, code, record, bytes);
}

BOOL CDevOne::RequestOnPath(const WCHAR* unitPath, DWORD code, void* record, DWORD bytes)
{
    // An empty path fails here, before anything is opened.
    if (unitPath == nullptr || unitPath[0] == 0) {
        return FALSE;
    }
    HANDLE shortLived = OpenPath(unitPath);
    if (shortLived == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    // A fresh block for each call; if it cannot be had, HandleRequest refuses any request that
    // carries a record.
    void* block = (void*)GlobalAlloc(GMEM_FIXED, kRequestBlockBytes);
    BOOL ok = HandleRequest(shortLived, code, record, bytes, block);
    if (block != nullptr) {
        GlobalFree((HGLOBAL)block);
    }
    // Closed whether or not the request succeeded.
    CloseHandle(shortLived);
    return ok;
}

ULONG CDevOne::Probe() const
{
    ULONG answer = 0;
    // A failed open or request gives 0, the same as a unit answering 0.
    if (!PathRequest(IOCTL_DEVICE_GET_HIGH_SPEED, &answer, sizeof(answer))) {
        return 0;
    }
    return answer;
}

ULONG CDevOne::LowLatency() const
{
    ULONG answer = 0;
    if (!PathRequest(IOCTL_ASIO_GET_LOW_LATENCY, &answer, sizeof(answer))) {
        return 0;
    }
    return answer;
}

BOOL CDevOne::Open()
{
    if (path[0] == 0) {
        return FALSE;
    }
    HANDLE opened = OpenPath(path);
    if (opened == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    EnterCriticalSection(&handleLock);
    // Swapped under handleLock so a Request in progress on the previous handle ends before that
    // handle is closed; opening again replaces and closes the earlier handle.
    HANDLE previous = InterlockedExchangePointer((PVOID volatile*)&handle, opened);
    if (previous != INVALID_HANDLE_VALUE) {
        CloseHandle(previous);
    }
    LeaveCriticalSection(&handleLock);
    return TRUE;
}

void CDevOne::Close()
{
    EnterCriticalSection(&handleLock);
    // The handle reads as closed before the lock is left, so a later Request or IsOpen skips it;
    // CloseHandle then runs outside the lock.
    HANDLE closing = InterlockedExchangePointer((PVOID volatile*)&handle, INVALID_HANDLE_VALUE);
    LeaveCriticalSection(&handleLock);
    if (closing != INVALID_HANDLE_VALUE) {
        CloseHandle(closing);
    }
}

BOOL CDevOne::Request(DWORD code, void* record, DWORD bytes)
{
    EnterCriticalSection(&handleLock);
    BOOL ok = FALSE;
    // Read as IsOpen reads it (whole, with an interlocked operation).
    HANDLE current = InterlockedCompareExchangePointer((PVOID volatile*)&handle, nullptr, nullptr);
    if (current != INVALID_HANDLE_VALUE) {
        ok = HandleRequest(current, code, record, bytes, requestBlock);
    }
    LeaveCriticalSection(&handleLock);
    return ok;
}

ULONG CDevOne::ClockRate()
{
    // The request writes its answer over this record; on failure the default is returned, so a
    // failing unit reads as 44100.
    ValueBlock block = {0, 44100};
    if (!Request(IOCTL_CLOCK_GET_RATE, &block, sizeof(block))) {
        return 44100;
    }
    return block.value;
}

ULONG CDevOne::SampleSize()
{
    ValueBlock block = {0, 2};
    if (!Request(IOCTL_ASIO_GET_SAMPLE_SIZE, &block, sizeof(block))) {
        return 2;
    }
    return block.value;
}

BOOL CDevOne::Register()
{
    return Request(IOCTL_ASIO_REGISTER, &registration, sizeof(registration));
}

BOOL CDevOne::Unregister()
{
    return Request(IOCTL_ASIO_UNREGISTER, &registration, sizeof(registration));
}

// Only these six fields are cleared; the rest of the registration record keeps its values.
void CDevOne::ClearRegistration()
{
    registration.isMaster = 0;
    registration.statusEvent = 0;
    registration.statusToken = 0;
    registration.unitEvent = 0;
    registration.unitToken = 0;
    registration.clientThread = 0;
}

BYTE* CDevOne::PrivateBase() const
{
    if (privateLocked == nullptr) {
        return nullptr;
    }
    // Rounds up to the next multiple of 64: a block locked at 0x1008 gives 0x1040; CreateBuffer's
    // 64 spare bytes cover the skip.
    return (BYTE*)(((ULONG_PTR)privateLocked + 63) & ~(ULONG_PTR)63);
}

SIZE_T CDevOne::PrivateUsableBytes() const
{
    if (privateLocked == nullptr) {
        return 0;
    }
    // The bytes skipped by the rounding are taken off: with 56 skipped, privateBytes - 56 are
    // usable.
    return privateBytes - (SIZE_T)(PrivateBase() - privateLocked);
}

void CDevOne::FreeBlocks(HGLOBAL& block, void* locked)
{
    // A block never made or already freed is left alone.
    if (block == nullptr) {
        return;
    }
    // A non-null pointer means the block was locked, so it is unlocked once before it is freed.
    if (locked != nullptr) {
        GlobalUnlock(block);
    }
    GlobalFree(block);
    block = nullptr;
}

BOOL CDevOne::CreateBuffer(ULONG create, ULONG frames, ULONG sampleBytes, ULONG channels)
{
    HGLOBAL newPrivate = nullptr;
    BYTE* newPrivateLocked = nullptr;
    HGLOBAL newShared = nullptr;
    SharedBufferHeader* newHeader = nullptr;
    // Sized for 16384 frames and two halves per channel whatever frames is, plus 64 for the
    // alignment: 2-byte samples on 2 channels give 131136 bytes.
    SIZE_T newPrivateBytes = (SIZE_T)sampleBytes * 16384 * channels * 2 + 64;
    // The ring holds kAsioPeriodsPerRing periods for every channel, after the header.
    SIZE_T newSharedBytes =
        (SIZE_T)frames * sampleBytes * channels * kAsioPeriodsPerRing + kSharedHeaderBytes;
    // With create zero nothing is allocated and the held shared block is mapped again.
    if (create != 0) {
        newPrivate = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, newPrivateBytes);
        if (newPrivate != nullptr) {
            newPrivateLocked = (BYTE*)GlobalLock(newPrivate);
        }
        if (newPrivateLocked != nullptr) {
            newShared = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, newSharedBytes);
        }
        if (newShared != nullptr) {
            newHeader = (SharedBufferHeader*)GlobalLock(newShared);
        }
        // Reached when any earlier step failed; frees only what was made.
        if (newHeader == nullptr) {
            FreeBlocks(newShared, nullptr);
            FreeBlocks(newPrivate, newPrivateLocked);
            return FALSE;
        }
        newHeader->dataOffset = kSharedHeaderBytes;
        newHeader->driverFrame = 0;
        newHeader->driverStopped = 0;
        newHeader->clientStopped = 0;
        newHeader->driverPeriod = 0;
        newHeader->clientPeriod = 0;
    }
    // With the handle closed no mapping is asked for, and new blocks are still taken in.
    if (IsOpen()) {
        SharedBufferHeader* mapped = create != 0 ? newHeader : shared;
        SIZE_T mappedBytes = create != 0 ? newSharedBytes : sharedBytes;
        BOOL ok;
#if defined(ASIO_DRIVER_32BIT)
        // The 32-bit build sends the address and size in 32-bit fields.
        BufferMapRequest32 request = {0, frames, kAsioPeriodsPerRing * frames, (uint32_t)(ULONG_PTR)mapped,
                                      (uint32_t)mappedBytes};
        ok = Request(IOCTL_ASIO_MAP_BUFFER, &request, sizeof(request));
#else
        BufferMapRequest request = {};
        request.periodFrames = frames;
        request.ringFrames = kAsioPeriodsPerRing * frames;
        request.bufferAddress = (uint64_t)(ULONG_PTR)mapped;
        request.bufferBytes = (uint32_t)mappedBytes;
        ok = Request(IOCTL_ASIO_MAP_BUFFER, &request, sizeof(request));
#endif
        // Only the new blocks are freed; the held ones stay as they were.
        if (!ok) {
            if (create != 0) {
                FreeBlocks(newShared, newHeader);
                FreeBlocks(newPrivate, newPrivateLocked);
            }
            return FALSE;
        }
    }
    // The held blocks are freed only after the new ones are mapped, so a failure above never loses
    // them.
    if (create != 0) {
        FreeBlocks(sharedBlock, shared);
        FreeBlocks(privateBlock, privateLocked);
        privateBlock = newPrivate;
        privateLocked = newPrivateLocked;
        privateBytes = newPrivateBytes;
        sharedBlock = newShared;
        shared = newHeader;
        sharedBytes = newSharedBytes;
        // Per ring, not per channel: 256 frames of 2 bytes give kAsioPeriodsPerRing * 512.
        ULONG ringBytes = kAsioPeriodsPerRing * frames * sampleBytes;
        RingState* rings[2] = {&shared->inputRing, &shared->outputRing};
        for (RingState* ring : rings) {
            ring->readOffset = 0;
            ring->readWraps = 0;
            ring->writeOffset = 0;
            ring->writeWraps = 0;
            ring->ringBytes = ringBytes;
        }
    }
    return TRUE;
}

void CDevOne::ReleaseBlocks()
{
    // With no blocks held, no unmap request is sent.
    if (!HasBlocks()) {
        return;
    }
    // The kernel driver lets go of its mapping before the block is freed.
    Request(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0);
    FreeBlocks(privateBlock, privateLocked);
    FreeBlocks(sharedBlock, shared);
    // FreeBlocks clears only the handles; clearing these makes PrivateBase, Header and the byte
    // counts report no blocks.
    privateLocked = nullptr;
    shared = nullptr;
    privateBytes = 0;
    sharedBytes = 0;
}
