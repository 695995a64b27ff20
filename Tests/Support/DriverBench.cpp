// The driver bench: units started and removed through Plug and Play, and its request helpers.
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

void DriverBench::Start(const Sim::PnpMachineOptions& options)
{
    Sim::PnpDriverMachine::Start(options);
    // The driver is loaded from the start, as the tests of its globals and settings expect.
    Driver();
}

void DriverBench::Finish()
{
    GiveBackDescriptors();
    Sim::PnpDriverMachine::Finish();
    units_.clear();
}

void DriverBench::Reboot()
{
    GiveBackDescriptors();
    Sim::PnpDriverMachine::Reboot();
    Driver();
    for (auto& unit : units_) {
        unit->stopped = true;
        unit->adapter = nullptr;
    }
}

void DriverBench::GiveBackDescriptors()
{
    for (auto& unit : units_) {
        if (unit->hiddenDescriptor != nullptr && !unit->stopped) {
            unit->adapter->usbDevice.deviceDescriptor = unit->hiddenDescriptor;
            unit->adapter->usbDevice.deviceDescriptorLength = unit->hiddenDescriptorLength;
            unit->hiddenDescriptor = nullptr;
        }
    }
}

TestUnit* DriverBench::StartUnit(const UnitOptions& options)
{
    Sim::PnpUnitOptions pnp;
    pnp.station = options.highSpeed ? Sim::TaloStationOptions{} : Sim::TaloStationOptions::FullSpeed();
    pnp.station.bcdDevice = options.bcdDevice;
    pnp.driverKeyPath = options.driverKeyPath;
    auto unit = std::make_unique<TestUnit>();
    unit->pnp = &Sim::PnpDriverMachine::StartUnit(pnp);
    // Every bench unit answers its own host-name reply; nothing asks for it during the start.
    Controller().SetControllerNameReply(Sim::Pnp::PnpManager::UsbPort(*unit->pnp->unit), options.hostName);
    Sim::DriverMachineCheck(Sim::Pnp::PnpManager::StartStatus(*unit->pnp->unit) == STATUS_SUCCESS,
                            "start a unit");
    AdapterObject* adapter = Adapter(*unit->pnp);
    TestUnit* result = unit.get();
    units_.push_back(std::move(unit));
    if (adapter == nullptr) {
        result->stopped = true;
        return nullptr;
    }
    result->adapter = adapter;
    result->controlDevice = adapter->controlDevice;
    result->number = adapter->unitIndex + 1;
    if (!options.hasDescriptor) {
        UsbDevice* usbDevice = &adapter->usbDevice;
        result->hiddenDescriptor = usbDevice->deviceDescriptor;
        result->hiddenDescriptorLength = usbDevice->deviceDescriptorLength;
        usbDevice->deviceDescriptor = nullptr;
        usbDevice->deviceDescriptorLength = 0;
    }
    return result;
}

void DriverBench::StopUnit(TestUnit* unit)
{
    if (unit->hiddenDescriptor != nullptr) {
        unit->adapter->usbDevice.deviceDescriptor = unit->hiddenDescriptor;
        unit->adapter->usbDevice.deviceDescriptorLength = unit->hiddenDescriptorLength;
        unit->hiddenDescriptor = nullptr;
    }
    Sim::DriverMachineCheck(Sim::PnpDriverMachine::StopUnit(*unit->pnp) == STATUS_SUCCESS, "remove a unit");
    unit->stopped = true;
    unit->adapter = nullptr;
}

PDRIVER_OBJECT DriverBench::Driver()
{
    if (!DriverLoaded()) {
        Sim::PnpUnitOptions holder;
        holder.station = Sim::TaloStationOptions::SerialNumber(1, 0x0205);
        Sim::PnpDriverUnit& unit = Sim::PnpDriverMachine::StartUnit(holder);
        Sim::DriverMachineCheck(Adapter(unit) == nullptr, "the driver keeps the holding unit inert");
    }
    return Manager().LoadedDriver(Sim::kPnpDriverService);
}

BusConcurrency DriverBench::HostNameConcurrency(TestUnit* unit)
{
    Sim::Usb::NameRequestConcurrency seen =
        Sim::Usb::HostController::ControllerNameConcurrency(Sim::Pnp::PnpManager::UsbPort(*unit->pnp->unit));
    return {seen.portMax, seen.controllerMax};
}

void DriverBench::ResetHostNameConcurrency()
{
    Controller().ResetControllerNameConcurrency();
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
