// The device-information requests of the control device and the three settings requests.
#include "AdapterObject.h"
#include "ControlDispatch.h"
#include "DriverGlobals.h"
#include "PoolTags.h"
#include "SettingsRegistry.h"
#include "Shared/ControlCodeTable.h"
#include "Shared/ControlRecords.h"
#include "UnitHandlers.h"

namespace {

// The bus's request for the name of the host controller (IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME).
constexpr ULONG kGetControllerNameIoctl = 0x220424;
// Size of the pool block for the bus's reply; the whole block is zeroed before the request goes
// out.
constexpr ULONG kHostNameBufferBytes = 2052;
// The reply size handed to the bus in Argument2, a little under the allocated block.
constexpr ULONG kHostNameReplyBytes = 2046;
constexpr ULONG kInfPathQueryBytes = 255;
// GetHostName answers this only when the reply block cannot be allocated; nothing is written to
// the caller's buffer then.
constexpr NTSTATUS kStatusNoHostNamePool = (NTSTATUS)0xFFFFFFFF;

// Reported when the bus gives no name: sizeof minus one WCHAR drops the terminator, so 11 WCHARs
// give 20 name bytes.
const WCHAR kNoHostName[] = L"NoHostName";

// Copies rather than assigns, so the target inside the system buffer need not be ULONG-aligned.
void WriteUlong(PVOID buffer, ULONG value)
{
    RtlCopyMemory(buffer, &value, sizeof(value));
}

// Reads the InfPath value of the unit's driver key and copies its raw data to kInfPathDataOffset
// of the system buffer. A key that cannot be opened, a failed query or data too long for the query
// buffer all answer STATUS_INVALID_HANDLE.
NTSTATUS GetInfPath(UsbDevice* usbDevice, PIRP irp, ULONG outputLength)
{
    HANDLE key = nullptr;
    NTSTATUS status =
        IoOpenDeviceRegistryKey(usbDevice->physicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_HANDLE;
    }
    // Rounds 255 bytes up to whole ULONGs, (255 + 3) / 4 = 64, so the
    // KEY_VALUE_PARTIAL_INFORMATION header is aligned; only 255 bytes are offered to the query.
    ULONG query[(kInfPathQueryBytes + sizeof(ULONG) - 1) / sizeof(ULONG)];
    PKEY_VALUE_PARTIAL_INFORMATION information = (PKEY_VALUE_PARTIAL_INFORMATION)query;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, L"InfPath");
    ULONG resultLength = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, information, kInfPathQueryBytes,
                             &resultLength);
    // Closed before the status is looked at, so the key is released on both outcomes.
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_HANDLE;
    }
    ULONG dataLength = information->DataLength;
    // Data longer than what follows the header within the 255 bytes is refused, which keeps the
    // copy below inside the query buffer.
    if (dataLength > kInfPathQueryBytes - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
        return STATUS_INVALID_HANDLE;
    }
    // The caller's output must hold the data at its offset; the offset's bytes before it are left
    // as they were.
    if (outputLength < kInfPathDataOffset + dataLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory((PUCHAR)irp->AssociatedIrp.SystemBuffer + kInfPathDataOffset, information->Data,
                  dataLength);
    return STATUS_SUCCESS;
}

// Asks the bus for the host controller's name; false when it cannot be had.
bool QueryControllerName(PDEVICE_OBJECT physicalDeviceObject, PVOID reply)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // No input or output buffers: this internal request carries the reply pointer and its size in
    // the next stack location's Argument1 and Argument2, set below.
    PIRP request = IoBuildDeviceIoControlRequest(kGetControllerNameIoctl, physicalDeviceObject, nullptr, 0,
                                                 nullptr, 0, TRUE, &event, &ioStatus);
    if (request == nullptr) {
        return false;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
    next->Parameters.Others.Argument1 = reply;
    next->Parameters.Others.Argument2 = (PVOID)(ULONG_PTR)kHostNameReplyBytes;
    NTSTATUS status = IoCallDriver(physicalDeviceObject, request);
    // The event is waited on only for a pending request; a synchronous completion's status is
    // taken straight from IoCallDriver.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return NT_SUCCESS(status);
}

NTSTATUS GetHostName(UsbDevice* usbDevice, PVOID buffer)
{
    PUCHAR reply = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, kHostNameBufferBytes, kTagHostName);
    if (reply == nullptr) {
        return kStatusNoHostNamePool;
    }
    RtlZeroMemory(reply, kHostNameBufferBytes);
    // The name goes to the HostNameBlock's name field and its length to its nameBytes field of the
    // caller's buffer.
    PUCHAR name = (PUCHAR)buffer + FIELD_OFFSET(HostNameBlock, name);
    ULONG nameBytes;
    if (QueryControllerName(usbDevice->physicalDeviceObject, reply)) {
        // The reply starts with the name's byte count, the name follows it; a count over
        // kHostNameMaxBytes is cut to that maximum.
        RtlCopyMemory(&nameBytes, reply, sizeof(nameBytes));
        if (nameBytes > kHostNameMaxBytes) {
            nameBytes = kHostNameMaxBytes;
        }
        RtlCopyMemory(name, reply + sizeof(ULONG), nameBytes);
    } else {
        nameBytes = sizeof(kNoHostName) - sizeof(WCHAR);
        RtlCopyMemory(name, kNoHostName, nameBytes);
    }
    // Two zero bytes end the wide-character name; the count written below does not include them.
    name[nameBytes] = 0;
    name[nameBytes + 1] = 0;
    WriteUlong((PUCHAR)buffer + FIELD_OFFSET(HostNameBlock, nameBytes), nameBytes);
    ExFreePoolWithTag(reply, kTagHostName);
    return STATUS_SUCCESS;
}

// bcdDevice read digit by digit as a decimal number: 0x0123 gives 123.
ULONG DecimalVersion(USHORT bcd)
{
    return 1000 * ((bcd >> 12) & 0xF) + 100 * ((bcd >> 8) & 0xF) + 10 * ((bcd >> 4) & 0xF) + (bcd & 0xF);
}

NTSTATUS SetSettings(UsbDevice* usbDevice, PVOID buffer)
{
    // The block is copied out of the system buffer before the result is written back into that
    // same buffer.
    GlobalSettings* settings = usbDevice->binding.settings;
    SettingsRequest* request = (SettingsRequest*)buffer;
    UnitSettingsBlock block;
    RtlCopyMemory(&block, &request->settings, sizeof(block));
    StoreSettings(settings, &block, &g_Driver.registryPath);
    // The pending state is read after the store; only with 0 are the settings applied again on
    // every unit, else the caller learns the nonzero state from the result.
    ULONG pending = SettingsPendingState(settings);
    usbDevice->SettingsChanged();
    WriteUlong(&request->result, pending);
    if (pending == 0) {
        ReapplySettingsOnEveryUnit(usbDevice);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DeviceInfoIoctl(UsbDevice* usbDevice, PIRP irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (usbDevice->binding.settings == nullptr &&
        (code == IOCTL_SETTINGS_GET || code == IOCTL_SETTINGS_SET || code == IOCTL_SETTINGS_GET_PENDING)) {
        // The driver runs without its settings: there is nothing to read or write.
        return STATUS_UNSUCCESSFUL;
    }
    switch (code) {
    case IOCTL_DEVICE_GET_INF_PATH:
        return GetInfPath(usbDevice, irp, stack->Parameters.DeviceIoControl.OutputBufferLength);
    case IOCTL_DEVICE_GET_IN_USE:
        // 1 only for a high-speed binding whose streams are active; a full-speed unit always reads
        // 0.
        WriteUlong(buffer, usbDevice->binding.highSpeed != 0 && UnitStreamsActive(usbDevice) ? 1 : 0);
        return STATUS_SUCCESS;
    case IOCTL_DEVICE_GET_HOST_NAME:
        return GetHostName(usbDevice, buffer);
    case IOCTL_DEVICE_GET_CHANNELS: {
        ChannelCountBlock* channels = (ChannelCountBlock*)buffer;
        WriteUlong(&channels->valid, 1);
        // Fixed counts, whatever the device reports.
        channels->outputCount = 4;
        channels->inputCount = 6;
        return STATUS_SUCCESS;
    }
    case IOCTL_DEVICE_GET_HIGH_SPEED:
        WriteUlong(buffer, usbDevice->binding.highSpeed != 0 ? 1 : 0);
        return STATUS_SUCCESS;
    case IOCTL_DEVICE_GET_RESERVED:
        WriteUlong(buffer, 0);
        return STATUS_SUCCESS;
    case IOCTL_DEVICE_GET_BCD:
        WriteUlong(buffer, BcdDeviceOf(usbDevice));
        return STATUS_SUCCESS;
    case IOCTL_DEVICE_GET_VERSION:
        // The same bcdDevice as the request above, given as a decimal number.
        WriteUlong(buffer, DecimalVersion(BcdDeviceOf(usbDevice)));
        return STATUS_SUCCESS;
    case IOCTL_SETTINGS_GET: {
        SettingsRequest* request = (SettingsRequest*)buffer;
        UnitSettingsBlock block;
        // Only the GET, SET and GET_PENDING cases reach the settings, and the check above has made
        // sure they exist.
        SettingsReadRequested(usbDevice->binding.settings, &block);
        RtlCopyMemory(&request->settings, &block, sizeof(block));
        WriteUlong(&request->result, 1);
        return STATUS_SUCCESS;
    }
    case IOCTL_SETTINGS_SET:
        return SetSettings(usbDevice, buffer);
    case IOCTL_SETTINGS_GET_PENDING:
        WriteUlong(buffer, SettingsPendingState(usbDevice->binding.settings));
        return STATUS_SUCCESS;
    // An unknown code answers STATUS_INVALID_PARAMETER with nothing written.
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
