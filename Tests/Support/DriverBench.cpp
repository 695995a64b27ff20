// Request helpers of the driver bench.
#include "Tests/Support/DriverBench.h"

#include "Platform/Nt/WideString.h"
#include "Shared/ProductInfo.h"

#include <algorithm>
#include <cstring>

namespace SysTest {

std::vector<UCHAR> Utf16Bytes(const std::u16string& text)
{
    std::vector<UCHAR> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

UnitOptions FullSpeedOptions(USHORT bcdDevice)
{
    UnitOptions options;
    options.highSpeed = false;
    options.bcdDevice = bcdDevice;
    return options;
}

UnitOptions DriverKeyOptions(const std::string& driverKeyPath)
{
    UnitOptions options;
    options.driverKeyPath = driverKeyPath;
    return options;
}

RequestResult DriverBench::KernelIoctl(TestUnit* unit, ULONG code, void* buffer, ULONG inputLength,
                                       ULONG outputLength, const std::function<void()>& beforeCall)
{
    KEVENT done;
    IO_STATUS_BLOCK ioStatus = {};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, unit->controlDevice, buffer, inputLength, buffer,
                                             outputLength, FALSE, &done, &ioStatus);
    if (irp == nullptr) {
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    // The I/O status block receives no error that did not pend: a completion routine sees what
    // the driver completed the request with, information included.
    IO_STATUS_BLOCK completed = {};
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP completing, PVOID context) -> NTSTATUS {
            *static_cast<IO_STATUS_BLOCK*>(context) = completing->IoStatus;
            return STATUS_CONTINUE_COMPLETION;
        },
        &completed, TRUE, TRUE, TRUE);
    if (beforeCall) {
        beforeCall();
    }
    NTSTATUS status = IoCallDriver(unit->controlDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    Sim::DriverMachineCheck(status == completed.Status,
                            "IoCallDriver answers the status the request completed with");
    return {completed.Status, completed.Information};
}

HANDLE DriverBench::OpenUnit(ULONG unitNumber)
{
    std::u16string path = u"\\\\.\\Vxwm442000" + std::u16string(1, static_cast<char16_t>(u'0' + unitNumber));
    return CreateFileW(Platform::AsWide(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

UserResult DriverBench::UserIoctl(Sim::Process& process, ULONG unitNumber, ULONG code, void* buffer,
                                  ULONG inputLength, ULONG outputLength)
{
    Sim::ProcessScope scope(process);
    size_t size = std::max<size_t>({inputLength, outputLength, 1});
    void* user = process.AllocateUserMemory(size);
    if (buffer != nullptr) {
        std::memcpy(user, buffer, size);
    }
    UserResult result = {FALSE, 0, 0};
    HANDLE handle = OpenUnit(unitNumber);
    if (handle == INVALID_HANDLE_VALUE) {
        result.error = GetLastError();
    } else {
        result.ok =
            DeviceIoControl(handle, code, user, inputLength, user, outputLength, &result.bytes, nullptr);
        result.error = result.ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(handle);
    }
    if (buffer != nullptr) {
        std::memcpy(buffer, user, size);
    }
    process.FreeUserMemory(user);
    return result;
}

std::string DriverBench::CommonKeyPath()
{
    return std::string(Sim::kDriverServiceKeyPath) + "\\Parameters\\Common";
}

std::string DriverBench::ProductInfoKeyPath()
{
    return "\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\" PRODUCT_INFO_CLSID "\\" PRODUCT_INFO_SUBKEY;
}

} // namespace SysTest
