// The driver object's life (discovery at creation, closing at the last release), the answers
// that depend on whether a unit was found, the reset request to the host and the future
// selectors.
#include "Asio2Ours/AsioOurs.h"

#include "Shared/ControlCodes.h"

#include <new>
#include <string.h>

AsioOurs::AsioOurs(IUnknown* outer) : AsioOursBase(outer), unitSet(this)
{
    errorText[0] = '\0';
    settings.settings = DefaultUnitSettings();
    settings.result = 0;
    InitializeCriticalSection(&flagsLock);
    InitializeCriticalSection(&positionLock);
    InitializeCriticalSection(&callbackLock);
    InitializeCriticalSection(&apiLock);

    if (!unitSet.Discover()) {
        strncpy(errorText, kNoDeviceText, kErrorTextChars - 1);
        errorText[kErrorTextChars - 1] = '\0';
        return;
    }
    for (ULONG slot = 0; slot < kAsioUnitSlots; ++slot) {
        CDevOne& unit = unitSet.slots[slot];
        if (unit.IsOpen()) {
            ValueBlock busTime = {0, unit.busTimeFlag};
            unit.Request(IOCTL_ASIO_SET_BUS_TIME, &busTime, sizeof(busTime));
        }
    }
    CDevOne* master = unitSet.Master();
    SettingsRequest read = settings;
    if (master != nullptr && master->Request(IOCTL_SETTINGS_GET, &read, sizeof(read))) {
        settings = read;
    }
    monitorAllowed = settings.settings.asioMonitor != 0 ? 1 : 0;
    createdLowLatency = settings.settings.asioLL2;
    InterlockedExchange(&lastResult, 0);
    EnterCriticalSection(&flagsLock);
    rateChangedWhileLive = sizeMismatch = buffersLive = resetPending = 0;
    LeaveCriticalSection(&flagsLock);
}

AsioOurs::~AsioOurs()
{
    // A host may release the driver while it streams: stop and dispose as the host would have.
    if (HasUnits() && bufferSize != 0) {
        stop();
    }
    EnterCriticalSection(&apiLock);
    if (HasUnits() && bufferSize != 0) {
        disposeBuffers();
    }
    EnterCriticalSection(&flagsLock);
    buffersLive = rateChangedWhileLive = 0;
    LeaveCriticalSection(&flagsLock);
    LeaveCriticalSection(&apiLock);

    EnterCriticalSection(&flagsLock);
    rateChangedWhileLive = sizeMismatch = buffersLive = resetPending = 0;
    LeaveCriticalSection(&flagsLock);

    unitSet.CloseUnits();

    DeleteCriticalSection(&apiLock);
    DeleteCriticalSection(&callbackLock);
    DeleteCriticalSection(&positionLock);
    DeleteCriticalSection(&flagsLock);
}

CUnknown* AsioOurs::CreateInstance(IUnknown* outer, HRESULT*)
{
    // An object without a unit is still made: init answers 0 and the error message says why.
    return new (std::nothrow) AsioOurs(outer);
}

void AsioOurs::SetFlag(LONG& flag, LONG value)
{
    EnterCriticalSection(&flagsLock);
    flag = value;
    LeaveCriticalSection(&flagsLock);
}

LONG AsioOurs::ReadFlag(const LONG& flag)
{
    EnterCriticalSection(&flagsLock);
    LONG value = flag;
    LeaveCriticalSection(&flagsLock);
    return value;
}

ASIOBool AsioOurs::init(void*)
{
    return HasUnits() ? ASIOTrue : ASIOFalse;
}

void AsioOurs::getErrorMessage(char* string)
{
    if (string == nullptr) {
        return;
    }
    size_t length = strnlen(errorText, kErrorTextChars - 1);
    memcpy(string, errorText, length);
    string[length] = '\0';
}

// ---- Reset request ----------------------------------------------------------------------

LONG AsioOurs::RequestReset()
{
    LONG accepted = 0;
    EnterCriticalSection(&apiLock);
    if (bufferSize != 0) {
        EnterCriticalSection(&callbackLock);
        // A host that gave no message callback cannot be asked.
        if (callbacks != nullptr && callbacks->asioMessage != nullptr &&
            callbacks->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) != 0) {
            callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            accepted = 1;
        }
        LeaveCriticalSection(&callbackLock);
    }
    LeaveCriticalSection(&apiLock);
    if (accepted) {
        // The host releases and recreates the driver: this object only waits for its release.
        SetFlag(resetPending, 1);
    }
    return accepted;
}

ULONG AsioOurs::ChannelSampleBytes()
{
    ULONG bytes = unitSet.bytesPerSample;
    CDevOne* master = unitSet.Master();
    if (bufferSize == 0 && master != nullptr && master->IsOpen()) {
        bytes = master->SampleSize();
    }
    EnterCriticalSection(&flagsLock);
    typedBytes = bytes;
    LeaveCriticalSection(&flagsLock);
    return bytes;
}

LONG AsioOurs::SettingsChangeReported()
{
    // Under apiLock, as createBuffers reads the settings it makes the buffers with.
    EnterCriticalSection(&apiLock);
    LONG accepted = 0;
    CDevOne* master = unitSet.Master();
    SettingsRequest now = settings;
    if (bufferSize != 0 && master != nullptr && master->Request(IOCTL_SETTINGS_GET, &now, sizeof(now))) {
        const UnitSettingsBlock& made = settings.settings;
        if (now.settings.bufSize2 != made.bufSize2 ||
            now.settings.asio32BitSamples != made.asio32BitSamples || now.settings.asioLL2 != made.asioLL2) {
            accepted = RequestReset();
        }
    }
    LeaveCriticalSection(&apiLock);
    return accepted;
}

// ---- future -------------------------------------------------------------------------------

ASIOError AsioOurs::future(LONG selector, void* opt)
{
    if (selector < kAsioEnableTimeCodeRead || selector > kAsioCanOutputMeter) {
        return ASE_InvalidParameter;
    }
    switch (selector) {
    case kAsioCanInputMonitor:
        return monitorAllowed ? ASE_SUCCESS : ASE_NotPresent;
    case kAsioSetInputMonitor:
        if (!monitorAllowed) {
            return ASE_NotPresent;
        }
        return SetInputMonitor(static_cast<const ASIOInputMonitor*>(opt));
    default:
        return ASE_NotPresent;
    }
}

ASIOError AsioOurs::SetInputMonitor(const ASIOInputMonitor* monitor)
{
    // The record is the host's to give; without one there is nothing to send.
    if (monitor == nullptr) {
        return ASE_InvalidParameter;
    }
    USHORT on = monitor->state == ASIOTrue ? 0x8000 : 0;
    InputMonitorRequest request = {};
    request.input = monitor->input;
    request.output = monitor->output;
    request.gain = monitor->gain;
    request.state = monitor->state;
    request.pan = monitor->pan;
    if (monitor->input < 0) {
        // All inputs of every unit.
        for (ULONG slot = 0; slot < kAsioSlots; ++slot) {
            CDevOne& unit = unitSet.slots[slot];
            if (!unit.IsOpen()) {
                continue;
            }
            InputMonitorRequest sent = request;
            sent.monitorWord = on;
            if (!unit.Request(IOCTL_ASIO_SET_INPUT_MONITOR, &sent, sizeof(sent))) {
                return ASE_NotPresent;
            }
        }
        return ASE_SUCCESS;
    }
    ULONG slot = 0;
    ULONG channel = 0;
    if (!unitSet.MapChannel(TRUE, monitor->input, &slot, &channel)) {
        return ASE_NotPresent;
    }
    request.input = static_cast<int32_t>(channel);
    request.monitorWord = static_cast<uint16_t>(on | ((channel + 1) & 0x7FFF));
    return unitSet.slots[slot].Request(IOCTL_ASIO_SET_INPUT_MONITOR, &request, sizeof(request))
               ? ASE_SUCCESS
               : ASE_NotPresent;
}
