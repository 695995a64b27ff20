// Installing and unregistering a port class filter.
#include "Subdevice.h"

BOOLEAN SubdeviceInstall(SubdeviceObject* subdevice, PDEVICE_OBJECT deviceObject, PIRP irp,
                         PUNKNOWN unknownAdapter, REFCLSID portClass, PWSTR name, BOOLEAN holdExtraReference)
{
    PAGED_CODE();
    if (subdevice->port != nullptr) {
        return FALSE;
    }
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(status)) {
        return FALSE;
    }
    PUNKNOWN miniport = nullptr;
    status = subdevice->CreateMiniport(nullptr, NonPagedPoolNx, &miniport);
    if (NT_SUCCESS(status)) {
        subdevice->miniport = miniport;
        status = subdevice->Attach(miniport);
    }
    if (NT_SUCCESS(status)) {
        status = port->Init(deviceObject, irp, miniport, unknownAdapter, nullptr);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(deviceObject, name, port);
    }
    subdevice->miniport = nullptr;
    if (miniport != nullptr) {
        miniport->Release();
    }
    if (NT_SUCCESS(status) && holdExtraReference) {
        PVOID extra = nullptr;
        status = port->QueryInterface(IID_IUnknown, &extra);
        if (NT_SUCCESS(status)) {
            subdevice->extraReference = static_cast<PUNKNOWN>(extra);
        } else {
            // Registered, but the object cannot keep the port: take the registration back.
            PVOID unregister = nullptr;
            if (NT_SUCCESS(port->QueryInterface(IID_IUnregisterSubdevice, &unregister))) {
                static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(deviceObject, port);
                static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
            }
        }
    }
    if (NT_SUCCESS(status)) {
        subdevice->port = port;
    }
    // The registration keeps the port; without it the port goes now.
    port->Release();
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

BOOLEAN SubdeviceObject::Unregister(PDEVICE_OBJECT deviceObject)
{
    PAGED_CODE();
    if (port == nullptr) {
        return FALSE;
    }
    PVOID queried = nullptr;
    NTSTATUS status = port->QueryInterface(IID_IUnregisterSubdevice, &queried);
    if (!NT_SUCCESS(status)) {
        return FALSE;
    }
    auto unregister = static_cast<PUNREGISTERSUBDEVICE>(queried);
    PUNKNOWN extra = extraReference;
    extraReference = nullptr;
    if (extra != nullptr) {
        extra->Release();
    }
    status = unregister->UnregisterSubdevice(deviceObject, port);
    unregister->Release();
    port = nullptr;
    return NT_SUCCESS(status) ? TRUE : FALSE;
}
