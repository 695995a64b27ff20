// The session's buffers: each unit's private block of host-facing halves and its SharedBuffer
// of rings that the kernel driver maps; createBuffers and disposeBuffers.
#include "Asio2Ours/AsioOurs.h"

#include "Shared/ControlCodes.h"

#include <string.h>

BOOL CAsioTh::MakeBlocks(LONG frames)
{
    memset(inputCreated, 0, sizeof(inputCreated));
    memset(outputCreated, 0, sizeof(outputCreated));
    CDevOne* unit = Master();
    if (unitCount == 0 || unit == nullptr || !unit->IsOpen()) {
        return FALSE;
    }
    BufferSizeBlock sizes = {};
    if (!unit->Request(IOCTL_ASIO_GET_BUFFER_SIZE, &sizes, sizeof(sizes))) {
        return FALSE;
    }
    // A negative size, taken as unsigned, is refused here too. A size of 0 would leave rings of no
    // bytes and the object looking as if it had no buffers: refused as well.
    if ((ULONG)frames > kAsioMaxFrames || frames == 0) {
        return FALSE;
    }
    halfBytes = bytesPerSample * (ULONG)frames;
    BOOL ok = TRUE;
    for (ULONG i = 0; i < kAsioUnitSlots && ok; ++i) {
        ok =
            slots[i].CreateBuffer(openFlag[i], (ULONG)frames, bytesPerSample, inputsPerUnit + outputsPerUnit);
    }
    if (!ok) {
        ReleaseAllBlocks();
        return FALSE;
    }
    return TRUE;
}

void CAsioTh::ReleaseAllBlocks()
{
    memset(inputCreated, 0, sizeof(inputCreated));
    memset(outputCreated, 0, sizeof(outputCreated));
    if (unitCount == 0) {
        return;
    }
    for (ULONG i = 0; i < kAsioUnitSlots; ++i) {
        slots[i].ReleaseBlocks();
    }
}

BYTE* CAsioTh::HalfAddress(ULONG slot, ULONG ring, ULONG half) const
{
    BYTE* base = slots[slot].PrivateBase();
    if (base == nullptr) {
        return nullptr;
    }
    return base + (SIZE_T)(2 * ring + half) * halfBytes;
}

BOOL AsioOurs::MakeBlocksAtCurrentSize(CDevOne* master, LONG frames)
{
    // The kernel driver lays its rings out with the sample size active when the map arrives; a
    // settings write with no stream attached is active at once, so it may land between the read
    // and the map. The size is read again after the map, and the blocks made anew if it moved.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG bytes = master->SampleSize();
        SettingsRequest read = settings;
        if (master->Request(IOCTL_SETTINGS_GET, &read, sizeof(read))) {
            settings = read;
        }
        unitSet.bytesPerSample = bytes;
        if (!unitSet.MakeBlocks(frames)) {
            // A size that grew under the map makes the kernel driver refuse it: tried again.
            if (master->SampleSize() == bytes) {
                return FALSE;
            }
            continue;
        }
        if (master->SampleSize() == bytes) {
            return TRUE;
        }
        unitSet.ReleaseAllBlocks();
    }
    return FALSE;
}

ASIOError AsioOurs::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG size,
                                  ASIOCallbacks* hostCallbacks)
{
    EnterCriticalSection(&apiLock);
    ASIOError result = ASE_OK;
    CDevOne* unit = unitSet.Master();
    BufferSizeBlock sizes = {};
    if (unitSet.unitCount == 0) {
        result = ASE_NotPresent;
    } else if (bufferSize != 0 || ReadFlag(resetPending) != 0) {
        result = ASE_InvalidMode;
    } else if (numChannels < 0 || (numChannels > 0 && bufferInfos == nullptr) || hostCallbacks == nullptr ||
               hostCallbacks->bufferSwitch == nullptr) {
        // Pointers the interface lets us check, checked before anything is made.
        result = ASE_InvalidParameter;
    } else {
        InterlockedExchange(&lastResult, 0);
        EnterCriticalSection(&flagsLock);
        sizeMismatch = 0;
        buffersLive = 1;
        LeaveCriticalSection(&flagsLock);
        if (unit == nullptr || !unit->Request(IOCTL_ASIO_GET_BUFFER_SIZE, &sizes, sizeof(sizes))) {
            result = ASE_NotPresent;
        }
    }
    if (result == ASE_OK) {
        LONG mismatch = 0;
        if (sizes.granularity == 0) {
            mismatch = (ULONG)size != sizes.minFrames ? 1 : 0;
        } else if (size < 0) {
            result = ASE_InvalidParameter;
        } else {
            mismatch = (ULONG)size > sizes.maxFrames || (ULONG)size < sizes.minFrames ||
                               ((ULONG)size % sizes.granularity) != 0
                           ? 1
                           : 0;
        }
        if (mismatch != 0) {
            SetFlag(sizeMismatch, 1);
        }
    }
    if (result == ASE_OK) {
        ULONG inputs = 0;
        ULONG outputs = 0;
        for (LONG i = 0; i < numChannels && result == ASE_OK; ++i) {
            BOOL isInput = bufferInfos[i].isInput != 0;
            ULONG total = (isInput ? unitSet.inputsPerUnit : unitSet.outputsPerUnit) * unitSet.unitCount;
            ULONG slot = 0;
            ULONG unitChannel = 0;
            if (isInput) {
                ++inputs;
            } else {
                ++outputs;
            }
            if (bufferInfos[i].channelNum < 0 || (ULONG)bufferInfos[i].channelNum >= total ||
                !unitSet.MapChannel(isInput, bufferInfos[i].channelNum, &slot, &unitChannel)) {
                result = ASE_InvalidParameter;
            }
        }
        if (inputs > unitSet.inputsPerUnit * unitSet.unitCount ||
            outputs > unitSet.outputsPerUnit * unitSet.unitCount) {
            result = ASE_InvalidParameter;
        }
    }
    if (result == ASE_OK && !MakeBlocksAtCurrentSize(unit, size)) {
        result = ASE_NoMemory;
    }
    BOOL resetDue = FALSE;
    if (result == ASE_OK) {
        EnterCriticalSection(&flagsLock);
        resetDue = typedBytes != 0 && typedBytes != unitSet.bytesPerSample ? TRUE : FALSE;
        resetDue |= unitLost != 0 ? TRUE : FALSE;
        LeaveCriticalSection(&flagsLock);
        // Low-latency mode chose the session's units (the master alone) and the latencies at
        // creation: a change since needs the driver made anew.
        resetDue |= settings.settings.asioLL2 != createdLowLatency ? TRUE : FALSE;
    }
    if (result == ASE_OK) {
        for (LONG i = 0; i < numChannels; ++i) {
            ASIOBufferInfo& info = bufferInfos[i];
            BOOL isInput = info.isInput != 0;
            ULONG slot = 0;
            ULONG unitChannel = 0;
            unitSet.MapChannel(isInput, info.channelNum, &slot, &unitChannel);
            ULONG ring = isInput ? unitChannel : unitSet.inputsPerUnit + unitChannel;
            (isInput ? unitSet.inputCreated : unitSet.outputCreated)[info.channelNum] = 1;
            info.buffers[0] = unitSet.HalfAddress(slot, ring, 0);
            info.buffers[1] = unitSet.HalfAddress(slot, ring, 1);
        }
        bufferSize = (ULONG)size;
        EnterCriticalSection(&callbackLock);
        callbacks = hostCallbacks;
        LeaveCriticalSection(&callbackLock);
        // The host read the channels' type before the sample size changed (its buffers are not of
        // the type it holds), the mode changed, or a unit went before the buffers existed: it is
        // asked for a reset as of a change under live buffers.
        if (resetDue) {
            RequestReset();
        }
    }
    // A refusal leaves buffers that already exist live: a rate change must still mark them.
    if (result != ASE_OK && bufferSize == 0) {
        EnterCriticalSection(&flagsLock);
        buffersLive = 0;
        rateChangedWhileLive = 0;
        LeaveCriticalSection(&flagsLock);
    }
    LeaveCriticalSection(&apiLock);
    return Store(result);
}

ASIOError AsioOurs::disposeBuffers()
{
    EnterCriticalSection(&apiLock);
    ASIOError result = ASE_OK;
    if (unitSet.unitCount == 0) {
        result = ASE_NotPresent;
    } else if (bufferSize == 0) {
        result = ASE_InvalidMode;
    } else {
        InterlockedExchange(&lastResult, 0);
        stop();
        EnterCriticalSection(&callbackLock);
        callbacks = nullptr;
        unitSet.ReleaseAllBlocks();
        bufferSize = 0;
        LeaveCriticalSection(&callbackLock);
    }
    EnterCriticalSection(&flagsLock);
    buffersLive = 0;
    rateChangedWhileLive = 0;
    LeaveCriticalSection(&flagsLock);
    LeaveCriticalSection(&apiLock);
    return Store(result);
}
