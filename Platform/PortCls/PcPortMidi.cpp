// Port class's MIDI port: its binding to the miniport, its service (run from a service group's
// DPC, never inside Notify), its filter files and its unregistration. The pins are in
// PcMidiPin.cpp.
#include "Platform/PortCls/PcPortMidi.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"

namespace Platform::PortCls {

namespace {

const GUID* const kMidiCategories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE};

} // namespace

// The host's own identifier of the port side of a subdevice.
const GUID IID_ISubdevicePort = {
    0x9c1e7a52, 0x3d41, 0x4b8e, {0x8f, 0x06, 0x51, 0x2a, 0xc4, 0x7d, 0x90, 0x3b}};

// Empties the list, pulling each IRP back from its Tail.Overlay.ListEntry link and completing it
// with IO_NO_INCREMENT. An empty list completes nothing.
void CompleteRequests(LIST_ENTRY* done)
{
    while (!IsListEmpty(done)) {
        PLIST_ENTRY entry = RemoveHeadList(done);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// The lock guards miniport_, the group table and the pin list, which RequestService walks from the
// group's DPC.
PortMidi::PortMidi(PUNKNOWN outer) : CUnknown(outer)
{
    KeInitializeSpinLock(&lock_);
    InitializeListHead(&pins_);
}

PortMidi::~PortMidi()
{
    // Files hold the port, so none is open; children go if nobody unregistered the port.
    ReleaseChildren();
}

STDMETHODIMP_(NTSTATUS) PortMidi::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    // An IUnknown query always yields the IPortMidi base pointer, so every query for the object's
    // identity returns the same address. IPort and IPortMidi also share that pointer.
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<IPortMidi*>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IPort) || IsEqualGUIDAligned(iid, IID_IPortMidi)) {
        *object = PVOID(static_cast<IPortMidi*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IUnregisterSubdevice)) {
        *object = PVOID(static_cast<IUnregisterSubdevice*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IServiceSink)) {
        *object = PVOID(static_cast<IServiceSink*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_ISubdevicePort)) {
        *object = PVOID(static_cast<ISubdevicePort*>(this));
    } else {
        *object = nullptr;
        // An unknown interface leaves *object null and takes no reference.
        return STATUS_INVALID_PARAMETER;
    }
    // Each successful query hands the caller one reference.
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
PortMidi::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
               PRESOURCELIST ResourceList)
{
    // The port binds to one miniport only: a second Init while bound is refused before any
    // argument is looked at.
    Platform::CheckIrql("IPort::Init", std::source_location::current());
    (void)Irp;
    if (children_ || miniport_ != nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (DeviceObject == nullptr || UnknownMiniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID queried = nullptr;
    // The reference returned by this query becomes the one that miniport_ holds until
    // ReleaseChildren.
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportMidi, &queried);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto miniport = static_cast<PMINIPORTMIDI>(queried);
    PSERVICEGROUP group = nullptr;
    // The miniport gets this port and may hand back a service group with a reference. That
    // reference is dropped on every path: on failure here, and on success once JoinGroup has taken
    // its own.
    status = miniport->Init(UnknownAdapter, ResourceList, this, &group);
    if (!NT_SUCCESS(status)) {
        if (group != nullptr) {
            group->Release();
        }
        miniport->Release();
        return status;
    }
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    status = miniport->GetDescription(&descriptor);
    // The pin count is capped by the per-pin instance table, which has 8 entries. A descriptor
    // with 9 pins fails with STATUS_INVALID_PARAMETER, as does a null descriptor.
    if (NT_SUCCESS(status) && (descriptor == nullptr || descriptor->PinCount > ARRAYSIZE(pinInstances_))) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        if (group != nullptr) {
            group->Release();
        }
        miniport->Release();
        return status;
    }
    device_ = DeviceObject;
    miniport_ = miniport;
    descriptor_ = descriptor;
    // The fields are published only after every check has passed, so a failed Init leaves the port
    // unbound and a later Init may be tried.
    children_ = true;
    if (group != nullptr) {
        JoinGroup(group);
        group->Release();
    }
    return STATUS_SUCCESS;
}

void PortMidi::JoinGroup(PSERVICEGROUP group)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Joining is idempotent. A group already in the table, or any group beyond kMaxGroups (4), is
    // skipped without an error and without a reference.
    bool known = false;
    for (ULONG i = 0; i < groupCount_; ++i) {
        known = known || groups_[i] == group;
    }
    bool join = !known && groupCount_ < kMaxGroups;
    if (join) {
        groups_[groupCount_++] = group;
        group->AddRef();
    }
    KeReleaseSpinLock(&lock_, irql);
    // AddMember is called after the spin lock is released, so the group is never entered with the
    // port's lock held.
    if (join) {
        group->AddMember(static_cast<IServiceSink*>(this));
    }
}

STDMETHODIMP_(void) PortMidi::RegisterServiceGroup(PSERVICEGROUP ServiceGroup)
{
    Platform::CheckIrql("IPortMidi::RegisterServiceGroup", std::source_location::current());
    if (ServiceGroup != nullptr) {
        JoinGroup(ServiceGroup);
    }
}

STDMETHODIMP_(void) PortMidi::Notify(PSERVICEGROUP ServiceGroup)
{
    // The service runs from the group's DPC: the caller may hold the very lock that the
    // stream's Read takes.
    Platform::CheckIrql("IPortMidi::Notify", std::source_location::current());
    // A null group is ignored. Otherwise only the group is asked for service, and its DPC then
    // calls RequestService on each member.
    if (ServiceGroup != nullptr) {
        ServiceGroup->RequestService();
    }
}

STDMETHODIMP_(void) PortMidi::RequestService()
{
    PMINIPORTMIDI miniport = nullptr;
    // Requests finished by ServeCapture are gathered on this local list. They are completed only
    // after the lock is released, so no completion routine runs with the port's lock held.
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    miniport = miniport_;
    if (miniport != nullptr) {
        miniport->Service();
    }
    // Only capture pins are served here. Render pins are not touched by the service.
    for (PLIST_ENTRY entry = pins_.Flink; entry != &pins_; entry = entry->Flink) {
        MidiPin* pin = CONTAINING_RECORD(entry, MidiPin, link);
        if (pin->capture) {
            ServeCapture(pin, &done);
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    CompleteRequests(&done);
}

STDMETHODIMP_(NTSTATUS) PortMidi::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    const auto where = std::source_location::current();
    Platform::CheckIrql("IUnregisterSubdevice::UnregisterSubdevice", where);
    // A device object that is not a port class device yields a null context and
    // STATUS_INVALID_PARAMETER.
    DeviceContext* context = ContextOf(DeviceObject, "UnregisterSubdevice: not a port class device", where);
    if (context == nullptr || Unknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID identity = nullptr;
    // Querying IID_IUnknown gives the object's identity pointer, which is the same whichever of
    // its interfaces the caller passed.
    NTSTATUS status = Unknown->QueryInterface(IID_IUnknown, &identity);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    static_cast<PUNKNOWN>(identity)->Release(); // the caller's reference keeps it
    return UnregisterSubdevices(context, static_cast<PUNKNOWN>(identity));
}

void PortMidi::ReleaseChildren()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Every field is taken and cleared under the lock. A second call therefore finds a null
    // miniport and no groups, and does nothing.
    PMINIPORTMIDI miniport = miniport_;
    miniport_ = nullptr;
    children_ = false;
    PSERVICEGROUP groups[kMaxGroups];
    ULONG count = groupCount_;
    for (ULONG i = 0; i < count; ++i) {
        groups[i] = groups_[i];
        groups_[i] = nullptr;
    }
    groupCount_ = 0;
    KeReleaseSpinLock(&lock_, irql);
    // Out of the groups first, so that no DPC serves the port while it lets go.
    for (ULONG i = 0; i < count; ++i) {
        groups[i]->RemoveMember(static_cast<IServiceSink*>(this));
        groups[i]->Release();
    }
    // The miniport is released last, after the port has left all its groups.
    if (miniport != nullptr) {
        miniport->Release();
    }
}

ULONG PortMidi::Categories(const GUID* const** categories)
{
    *categories = kMidiCategories;
    // The categories are fixed at three (audio, render, capture), whatever the miniport's
    // descriptor says.
    return ARRAYSIZE(kMidiCategories);
}

NTSTATUS PortMidi::CreateFilter(PIRP irp, PFILE_OBJECT file)
{
    // After ReleaseChildren no new filter can be opened. Files already open keep the port through
    // their own references.
    if (!children_) {
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    auto context = NewInPool<SubdeviceFile>(kFileTag);
    if (context == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    context->signature = kFileSignature;
    context->kind = kFilterFile;
    context->port = this;
    // This reference belongs to the file and is dropped when IRP_MJ_CLOSE is handled in
    // FileRequest.
    AddRef();
    file->FsContext = context;
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS PortMidi::FileRequest(PIRP irp, SubdeviceFile* file)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto pin = static_cast<MidiPin*>(file->object);
    irp->IoStatus.Information = 0;
    switch (stack->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
        // Only pin files take device controls. A filter file gets STATUS_NOT_FOUND for any control
        // code.
        if (file->kind != kPinFile) {
            // The filter's own properties are not served here.
            return Complete(irp, STATUS_NOT_FOUND);
        }
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KS_PROPERTY:
            return PinProperty(irp, pin);
        case IOCTL_KS_WRITE_STREAM:
            return PinStream(irp, pin, true);
        case IOCTL_KS_READ_STREAM:
            return PinStream(irp, pin, false);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    case IRP_MJ_CLOSE: {
        // Port class takes no cleanup: a pin goes at its close, when no request of it is left
        // (each holds the file), after its client stopped it or its last request completed.
        stack->FileObject->FsContext = nullptr;
        if (file->kind == kPinFile) {
            ClosePin(pin);
            ExFreePoolWithTag(pin, kPinTag);
        }
        ExFreePoolWithTag(file, kFileTag);
        // The port is released only after the IRP is completed, because that release may drop the
        // last reference and destroy this object.
        NTSTATUS status = Complete(irp, STATUS_SUCCESS);
        Release();
        return status;
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS NewPortMidi(PPORT* port)
{
    // The port is made without an outer unknown, so it aggregates nothing.
    auto object = NewInPool<PortMidi>(kPortTag, PUNKNOWN(nullptr));
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This is the reference returned to the caller through *port.
    object->NonDelegatingAddRef();
    *port = static_cast<IPortMidi*>(object);
    return STATUS_SUCCESS;
}

} // namespace Platform::PortCls

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId, const std::source_location& where)
{
    Platform::CheckIrql("PcNewPort", where);
    if (OutPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    // The allocation refusal is checked before the class id, so a refused allocation returns
    // STATUS_INSUFFICIENT_RESOURCES for any class.
    if (Platform::AllocationRefused(Platform::AllocationKind::Port, "PcNewPort", where)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (IsEqualGUIDAligned(ClassId, CLSID_PortMidi)) {
        return Platform::PortCls::NewPortMidi(OutPort);
    }
    if (IsEqualGUIDAligned(ClassId, CLSID_PortWaveCyclic)) {
        return Platform::PortCls::NewPortWaveCyclic(OutPort);
    }
    // Only the MIDI and WaveCyclic class ids are built. Any other id gives STATUS_NOT_SUPPORTED
    // with *OutPort left null.
    return STATUS_NOT_SUPPORTED;
}
