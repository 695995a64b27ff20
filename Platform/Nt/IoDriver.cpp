// Driver objects: loading a driver (its object, name and DriverEntry call) and unloading it.
// Plug and Play (AddDevice calls) is not played here; DriverExtension->AddDevice is kept for it.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Nt/IoHost.h"

#include <cstring>
#include <vector>

namespace Platform {

namespace {

// What every major function does until the driver sets its own routine.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The driver object, its extension and its names in one body.
struct DriverBody
{
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
};

void CopyToBuffer(UNICODE_STRING* target, PWCHAR buffer, const std::u16string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        buffer[i] = WCHAR(text[i]);
    }
    buffer[text.size()] = 0;
    target->Buffer = buffer;
    target->Length = USHORT(text.size() * sizeof(WCHAR));
    target->MaximumLength = USHORT((text.size() + 1) * sizeof(WCHAR));
}

// Devices of the driver that IoDeleteDevice has not deleted (database lock held).
size_t UndeletedDevices(PDRIVER_OBJECT driver)
{
    size_t count = 0;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        if (!(device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING)) {
            ++count;
        }
    }
    return count;
}

void RemoveDriver(PDRIVER_OBJECT driver, const std::u16string& name)
{
    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        IoNamespace::Current().Remove(name);
    }
    ObDereferenceObject(driver);
}

} // namespace

POBJECT_TYPE IopDriverObjectType()
{
    static POBJECT_TYPE type = CreateObjectType({"Driver", nullptr, nullptr});
    return type;
}

NTSTATUS LoadDriver(PCWSTR serviceName, PDRIVER_INITIALIZE driverEntry, PDRIVER_OBJECT* driverObject)
{
    IopRequirePassiveLevel("LoadDriver", std::source_location::current());
    *driverObject = nullptr;
    std::u16string service = IopString(serviceName);
    std::u16string name = u"\\Driver\\" + service;
    if (service.empty() || name.size() >= 0x7FFF / sizeof(WCHAR)) {
        return STATUS_OBJECT_NAME_INVALID;
    }

    size_t textOffset = sizeof(DriverBody);
    size_t bodySize = textOffset + (name.size() + 1 + service.size() + 1) * sizeof(WCHAR);
    auto bytes = static_cast<PUCHAR>(CreateObject(IopDriverObjectType(), bodySize));
    if (bytes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto body = reinterpret_cast<DriverBody*>(bytes);
    PDRIVER_OBJECT driver = &body->driver;
    auto text = reinterpret_cast<PWCHAR>(bytes + textOffset);
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &body->extension;
    body->extension.DriverObject = driver;
    CopyToBuffer(&driver->DriverName, text, name);
    CopyToBuffer(&body->extension.ServiceKeyName, text + name.size() + 1, service);
    driver->DriverInit = driverEntry;
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = InvalidDeviceRequest;
    }

    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        if (!IoNamespace::Current().Insert(name, {IoNameEntry::Kind::Driver, nullptr, {}})) {
            driver = nullptr;
        }
    }
    if (driver == nullptr) {
        ObDereferenceObject(bytes);
        return STATUS_OBJECT_NAME_COLLISION;
    }

    // The registry path lives only for the call, as on Windows: the driver copies what it keeps.
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
    std::vector<WCHAR> pathBuffer(path.size() + 1);
    UNICODE_STRING registryPath;
    CopyToBuffer(&registryPath, pathBuffer.data(), path);
    NTSTATUS status = driverEntry(driver, &registryPath);
    std::memset(pathBuffer.data(), 0xCC, pathBuffer.size() * sizeof(WCHAR));

    if (!NT_SUCCESS(status)) {
        size_t left;
        {
            std::lock_guard<std::mutex> lock(IopDatabaseLock());
            left = UndeletedDevices(driver);
        }
        if (left != 0) {
            VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                         "LoadDriver: DriverEntry of " + IopNarrow(service) + " failed and left " +
                             std::to_string(left) + " device object(s) undeleted",
                         std::source_location::current());
        }
        RemoveDriver(driver, name);
        return status;
    }
    {
        // Devices created in DriverEntry are ready once it returns.
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
            device->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }
    *driverObject = driver;
    return status;
}

void UnloadDriver(PDRIVER_OBJECT driverObject, const std::source_location& where)
{
    IopRequirePassiveLevel("UnloadDriver", where);
    if (driverObject->DriverUnload != nullptr) {
        driverObject->DriverUnload(driverObject);
    }
    size_t left;
    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        left = UndeletedDevices(driverObject);
    }
    if (left != 0) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                     "UnloadDriver: " + IopNarrow(IopString(&driverObject->DriverName)) + " unloaded with " +
                         std::to_string(left) + " device object(s) not deleted",
                     where);
        return;
    }
    // Deleted devices that files still hold keep the driver object until they go.
    RemoveDriver(driverObject, IopString(&driverObject->DriverName));
}

} // namespace Platform
