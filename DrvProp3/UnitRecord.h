// The panel's picture of one unit slot: its path, its copy of the device state, the meter
// manager's request area, its event lists, and the requests that reach the kernel driver
// through the unit's control device. A unit is opened for every request and closed at once.
#pragma once

#include "DrvProp3/EventList.h"
#include "Shared/DeviceParams.h"

#include <windows.h>

constexpr int kUnitSlots = 4;
constexpr int kDevicePathChars = 260;

// The value tip of one unit: where to show it, what, and which top-level window wrote it.
struct ValueTipBlock
{
    LONG x;
    LONG y;
    char text[10]; // at most nine characters and the terminating NUL
    HWND owner;
};

struct UnitRecord
{
    ULONG index = 0; // slot 0-3 for the driver's units 1-4
    WCHAR devicePath[kDevicePathChars] = {};
    DeviceStateBlock state = {};
    DeviceParamLevelsReply levelRequest = {};
    CEvListEach eventLists[kEventCount];
    CCplDevTh* owner = nullptr;
    ULONG present = 0;
    ULONG64 registration = 0;
    ULONG pathSlot = 0;
    ValueTipBlock valueTip = {};

    UnitRecord();
    UnitRecord(const UnitRecord&) = delete;
    UnitRecord& operator=(const UnitRecord&) = delete;
};

// One entry of a table of the four unit paths.
struct UnitPathEntry
{
    ULONG index;
    WCHAR devicePath[kDevicePathChars];
};
using UnitPathTable = UnitPathEntry[kUnitSlots];

// The IOCTL_CLOCK_GET_STATUS record.
struct ClockStatusBlock
{
    ULONG reserved;
    ULONG reportedRate;
    ULONG currentRate;
    UCHAR statusByte6;
    UCHAR statusByte7;
    USHORT reserved2;
    ULONG streamsActive;
};
static_assert(sizeof(ClockStatusBlock) == 20);

constexpr ULONG kDefaultRate = 44100;

// The state a record holds before its first read and after a failed one.
void PresetState(DeviceStateBlock* state);
// "\\.\Vxwm442000n" for slot index (unit index + 1).
void BuildDevicePath(ULONG index, WCHAR* path);
void FillPathTable(UnitPathTable& table);

// The generic request: opens the path, one DeviceIoControl with buffer as input and output,
// closes. The answer is whether DeviceIoControl succeeded.
BOOL UnitIoctl(LPCWSTR devicePath, DWORD code, void* buffer, DWORD length);
// One 40-byte parameter request (result 0, every unused field 0).
BOOL UnitParam(LPCWSTR devicePath, ULONG command, ULONG param1 = 0, ULONG param2 = 0, ULONG param3 = 0,
               ULONG param4 = 0, ULONG64 object = 0, DeviceParamRequest* reply = nullptr);
// WRITE_ALL of the record's copy (fields 4 to 34), sent from a global block of the process.
BOOL UnitWriteAll(const UnitRecord* record);
// READ_STATE into the record's state; after a failure the state holds the preset values.
BOOL UnitReadState(UnitRecord* record);
// Keeps the value in the copy (channels 0 and 1 only), then sends SET_SENS.
BOOL UnitSetSens(UnitRecord* record, ULONG channel, ULONG value);
// The running rate of the entry's unit; 44100 without an entry or an answer.
LONG UnitGetRate(const UnitPathEntry* entry);
BOOL UnitSetRate(const UnitPathEntry* entry, LONG rate);
// The clock status of the entry's unit; false without an entry or an answer.
BOOL UnitGetClockStatus(const UnitPathEntry* entry, ClockStatusBlock* status);
// The entry of a record's pathSlot in a path table; null without a table or for a slot of 4 or more.
const UnitPathEntry* PathEntryOf(const UnitPathEntry* table, const UnitRecord* record);
