// Shutdown notification: devices registered with IoRegisterShutdownNotification receive
// IRP_MJ_SHUTDOWN when the simulated system shuts down.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/IrqlRules.h"
#include "Sim/Core/Process.h"
#include "Platform/Nt/IoHost.h"

#include <algorithm>
#include <vector>

namespace Platform {

namespace {

// The machine's registered devices, oldest first; each registration holds a reference.
class ShutdownRegistrations : public Sim::MachineService
{
public:
    explicit ShutdownRegistrations(Sim::Machine&) {}
    // A device registered twice appears twice. Each copy has its own reference and gets its own
    // IRP_MJ_SHUTDOWN.
    std::vector<PDEVICE_OBJECT> devices; // guarded by the database lock
};

ShutdownRegistrations& Registrations()
{
    return Sim::Machine::Current().Service<ShutdownRegistrations>();
}

} // namespace

void ShutdownSystem()
{
    IopRequirePassiveLevel("ShutdownSystem", std::source_location::current());
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        // The copy is taken newest first, so the device registered last is shut down first. It is
        // made under the lock and used after it, because no driver may be called while the lock is
        // held.
        devices.assign(Registrations().devices.rbegin(), Registrations().devices.rend());
        for (PDEVICE_OBJECT device : devices) {
            // Each device gets an extra reference, so an unregistration during the loop cannot
            // drop its last reference while its IRP is in flight.
            ObReferenceObject(device);
        }
    }
    for (PDEVICE_OBJECT device : devices) {
        // When allocation fails, the device gets no IRP, but the reference taken above is still
        // dropped.
        PIRP irp = IopAllocateIrp(device->StackSize);
        if (irp != nullptr) {
            irp->RequestorMode = KernelMode;
            irp->Flags = IRP_SYNCHRONOUS_API;
            irp->Tail.Overlay.Thread = PsGetCurrentThread();
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
            // There is one requester record per device. It is released at the end of this block,
            // after IopCallAndWait has returned. The status it answers is not looked at.
            IoRequestHolder request;
            request->requestor = &Sim::CurrentProcess();
            request.AttachTo(irp);
            IopCallAndWait(device, irp, request.Get(), std::source_location::current());
        }
        ObDereferenceObject(device);
    }
}

} // namespace Platform

using namespace Platform;

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject, const std::source_location& where)
{
    CheckIrql("IoRegisterShutdownNotification", where);
    // The reference is taken before the lock, and no duplicate check is made: registering twice
    // holds two references.
    ObReferenceObject(DeviceObject);
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    Registrations().devices.push_back(DeviceObject);
    DeviceObject->Flags |= DO_SHUTDOWN_REGISTERED;
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject, const std::source_location& where)
{
    CheckIrql("IoUnregisterShutdownNotification", where);
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        auto& devices = Registrations().devices;
        // Every copy of the device is removed, and one reference is dropped for each. The
        // dereferences run after the lock is released, as the database lock rule requires. A
        // device that was not registered drops nothing.
        auto end = std::remove(devices.begin(), devices.end(), DeviceObject);
        removed = size_t(devices.end() - end);
        devices.erase(end, devices.end());
        DeviceObject->Flags &= ~DO_SHUTDOWN_REGISTERED;
    }
    for (size_t i = 0; i < removed; ++i) {
        ObDereferenceObject(DeviceObject);
    }
}
