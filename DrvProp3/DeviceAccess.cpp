// The requests through which the panel reaches the kernel driver. Every request opens the unit's
// path, sends one DeviceIoControl and closes the handle; a failed open and a failed request look
// the same to the caller, and the reply's result field is never read.
#include "DrvProp3/UnitRecord.h"
#include "Shared/ControlRecords.h"

#include <afxwin.h>
#include <objbase.h>

#include <string.h>

namespace {

const WCHAR kUnitBaseName[] = L"Vxwm4420";

} // namespace

UnitRecord::UnitRecord()
{
    PresetState(&state);
    levelRequest.levels.level[6] = kMeterLevelTop;
    levelRequest.levels.level[7] = kMeterLevelTop;
}

void PresetState(DeviceStateBlock* state)
{
    memset(state, 0, sizeof(*state));
    state->deviceUsable = 1;
    for (ULONG i = 0; i < kMixerLevels; ++i) {
        state->mixerLevel[i] = kMixerLevelUnity;
    }
}

void BuildDevicePath(ULONG index, WCHAR* path)
{
    CString text;
    text.Format(L"\\\\.\\%s00%d", kUnitBaseName, static_cast<int>(index + 1));
    int length = text.GetLength();
    if (length >= kDevicePathChars) {
        length = kDevicePathChars - 1;
    }
    memcpy(path, static_cast<LPCWSTR>(text), sizeof(WCHAR) * static_cast<size_t>(length));
    path[length] = 0;
}

void FillPathTable(UnitPathTable& table)
{
    for (ULONG i = 0; i < kUnitSlots; ++i) {
        table[i].index = i;
        BuildDevicePath(i, table[i].devicePath);
    }
}

BOOL UnitIoctl(LPCWSTR devicePath, DWORD code, void* buffer, DWORD length)
{
    HANDLE unit =
        CreateFileW(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (unit == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    // The request travels in a fixed global block of the process, which the driver can probe and
    // copy; the caller's buffer gets the block back whether or not the request succeeded (on a
    // failure the block still holds what was sent).
    BOOL answered = FALSE;
    void* area = GlobalAlloc(GMEM_FIXED, length);
    if (area != nullptr) {
        memcpy(area, buffer, length);
        DWORD returned = 0;
        answered = DeviceIoControl(unit, code, area, length, area, length, &returned, nullptr);
        memcpy(buffer, area, length);
        GlobalFree(area);
    }
    CloseHandle(unit);
    return answered;
}

BOOL UnitParam(LPCWSTR devicePath, ULONG command, ULONG param1, ULONG param2, ULONG param3, ULONG param4,
               ULONG64 object, DeviceParamRequest* reply)
{
    DeviceParamRequest request = {};
    request.object = object;
    request.command = command;
    request.param1 = param1;
    request.param2 = param2;
    request.param3 = param3;
    request.param4 = param4;
    BOOL answered = UnitIoctl(devicePath, IOCTL_PARAM_REQUEST, &request, sizeof(request));
    if (reply != nullptr) {
        *reply = request;
    }
    return answered;
}

BOOL UnitReadState(UnitRecord* record)
{
    DeviceParamStateReply request = {};
    request.request.command = PARAM_READ_STATE;
    PresetState(&request.state);
    BOOL answered = UnitIoctl(record->devicePath, IOCTL_PARAM_REQUEST, &request, sizeof(request));
    // Copied whether or not the read succeeded: a failed read leaves the preset values.
    record->state = request.state;
    return answered;
}

BOOL UnitWriteAll(const UnitRecord* record)
{
    // The driver reads the block at the request's address, so it travels in a global block of the
    // process as every request buffer does.
    void* block = GlobalAlloc(GMEM_FIXED, sizeof(DeviceStateBlock));
    if (block == nullptr) {
        return FALSE;
    }
    memcpy(block, &record->state, sizeof(DeviceStateBlock));
    BOOL answered = UnitParam(record->devicePath, PARAM_WRITE_ALL, 0, 0, 0, 0,
                              static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(block)));
    GlobalFree(block);
    return answered;
}

BOOL UnitSetSens(UnitRecord* record, ULONG channel, ULONG value)
{
    if (channel < 2) {
        record->state.channels[channel].sens = value;
    }
    return UnitParam(record->devicePath, PARAM_SET_SENS, channel, value);
}

BOOL UnitGetClockStatus(const UnitPathEntry* entry, ClockStatusBlock* status)
{
    memset(status, 0, sizeof(*status));
    if (entry == nullptr) {
        return FALSE;
    }
    return UnitIoctl(entry->devicePath, IOCTL_CLOCK_GET_STATUS, status, sizeof(*status));
}

LONG UnitGetRate(const UnitPathEntry* entry)
{
    ClockStatusBlock status;
    if (!UnitGetClockStatus(entry, &status)) {
        return kDefaultRate;
    }
    return static_cast<LONG>(status.currentRate);
}

BOOL UnitSetRate(const UnitPathEntry* entry, LONG rate)
{
    if (entry == nullptr) {
        return FALSE;
    }
    ValueBlock block = {0, static_cast<uint32_t>(rate)};
    return UnitIoctl(entry->devicePath, IOCTL_CLOCK_SET_RATE, &block, sizeof(block));
}

const UnitPathEntry* PathEntryOf(const UnitPathEntry* table, const UnitRecord* record)
{
    if (table == nullptr || record == nullptr || record->pathSlot >= kUnitSlots) {
        return nullptr;
    }
    return &table[record->pathSlot];
}
