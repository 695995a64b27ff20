// Port class's WaveCyclic port: its binding to the miniport, the DMA channels it makes for the
// miniport, its service (run from a service group's DPC, never inside Notify), its filter files
// and its unregistration. The pins are in PcWavePin.cpp, the properties in PcWaveProperties.cpp.
#include "Platform/PortCls/PcPortWaveCyclic.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/PortCls/PortClsHost.h"

namespace Platform::PortCls {

// The lock guards the miniport pointers, descriptor, group table and pin list, and each pin's
// position and counters read by PinInfo and RequestService.
PortWaveCyclic::PortWaveCyclic(PUNKNOWN outer) : CUnknown(outer)
{
    KeInitializeSpinLock(&lock_);
    InitializeListHead(&pins_);
}

PortWaveCyclic::~PortWaveCyclic()
{
    // Files hold the port, so none is open; children go if nobody unregistered the port.
    ReleaseChildren();
}

STDMETHODIMP_(NTSTATUS) PortWaveCyclic::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    // An IUnknown query always yields the IPortWaveCyclic base pointer, giving one identity
    // address. IPort and IPortWaveCyclic share that pointer.
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<IPortWaveCyclic*>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IPort) || IsEqualGUIDAligned(iid, IID_IPortWaveCyclic)) {
        *object = PVOID(static_cast<IPortWaveCyclic*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IUnregisterSubdevice)) {
        *object = PVOID(static_cast<IUnregisterSubdevice*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IServiceSink)) {
        *object = PVOID(static_cast<IServiceSink*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_ISubdevicePort)) {
        *object = PVOID(static_cast<ISubdevicePort*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
PortWaveCyclic::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                     PRESOURCELIST ResourceList)
{
    Platform::CheckIrql("IPort::Init", std::source_location::current());
    (void)Irp;
    // A bound port refuses a second Init.
    if (children_ || miniport_ != nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (DeviceObject == nullptr || UnknownMiniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID queried = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, &queried);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto miniport = static_cast<PMINIPORTWAVECYCLIC>(queried);
    // The miniport may create DMA channels from its Init: the port knows its device by then.
    device_ = DeviceObject;
    status = miniport->Init(UnknownAdapter, ResourceList, this);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(status)) {
        status = miniport->GetDescription(&descriptor);
    }
    // The descriptor must exist, have at most kMaxWavePins pins, and carry a pin array whenever it
    // has pins, because the category loop below reads descriptor->Pins.
    if (NT_SUCCESS(status) && (descriptor == nullptr || descriptor->PinCount > kMaxWavePins ||
                               (descriptor->PinCount != 0 && descriptor->Pins == nullptr))) {
        status = STATUS_INVALID_PARAMETER;
    }
    // On failure only the queried reference is dropped. unknownMiniport_ and the other bound
    // fields stay unset, so Init may be tried again.
    if (!NT_SUCCESS(status)) {
        miniport->Release();
        return status;
    }
    // The device interfaces: the filter's own categories, else audio with render and capture
    // after the data flow of its streaming pins.
    categoryCount_ = 0;
    if (descriptor->CategoryCount != 0 && descriptor->Categories != nullptr) {
        // The filter's own categories are copied as pointers into its descriptor, and any beyond
        // the size of categories_ are dropped.
        for (ULONG i = 0; i < descriptor->CategoryCount && categoryCount_ < ARRAYSIZE(categories_); ++i) {
            categories_[categoryCount_++] = &descriptor->Categories[i];
        }
    } else {
        bool render = false;
        bool capture = false;
        for (ULONG i = 0; i < descriptor->PinCount; ++i) {
            const KSPIN_DESCRIPTOR& pin = descriptor->Pins[i].KsPinDescriptor;
            // Only pins that take a connection count toward render or capture. For example, one
            // SINK pin flowing IN and one BOTH pin flowing OUT give audio, render and capture, so
            // categoryCount_ is 3. A filter with neither kind of pin gets audio only.
            if (pin.Communication == KSPIN_COMMUNICATION_SINK ||
                pin.Communication == KSPIN_COMMUNICATION_BOTH) {
                render = render || pin.DataFlow == KSPIN_DATAFLOW_IN;
                capture = capture || pin.DataFlow == KSPIN_DATAFLOW_OUT;
            }
        }
        categories_[categoryCount_++] = &KSCATEGORY_AUDIO;
        if (render) {
            categories_[categoryCount_++] = &KSCATEGORY_RENDER;
        }
        if (capture) {
            categories_[categoryCount_++] = &KSCATEGORY_CAPTURE;
        }
    }
    // The port keeps the caller's miniport unknown as well as the queried interface.
    // ReleaseChildren releases both.
    UnknownMiniport->AddRef();
    unknownMiniport_ = UnknownMiniport;
    miniport_ = miniport;
    descriptor_ = descriptor;
    children_ = true;
    return STATUS_SUCCESS;
}

void PortWaveCyclic::JoinGroup(PSERVICEGROUP group)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Each group has a user count. Joining group A twice gives it a count of 2 and only one
    // AddMember and AddRef. When the table already holds kMaxGroups groups, a new group is skipped
    // without an error.
    bool join = true;
    for (ULONG i = 0; i < groupCount_; ++i) {
        if (groups_[i] == group) {
            groupUsers_[i]++;
            join = false;
        }
    }
    join = join && groupCount_ < kMaxGroups;
    if (join) {
        groups_[groupCount_] = group;
        groupUsers_[groupCount_] = 1;
        groupCount_++;
        group->AddRef();
    }
    KeReleaseSpinLock(&lock_, irql);
    if (join) {
        group->AddMember(static_cast<IServiceSink*>(this));
    }
}

void PortWaveCyclic::LeaveGroup(PSERVICEGROUP group)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    bool leave = false;
    for (ULONG i = 0; i < groupCount_; ++i) {
        // The removal happens only when the count drops to zero. The last entry is then moved into
        // the freed slot, so removing A from [A, B, C] leaves [C, B]. A group that is not in the
        // table, including one skipped when the table was full, is left alone.
        if (groups_[i] == group && --groupUsers_[i] == 0) {
            groups_[i] = groups_[groupCount_ - 1];
            groupUsers_[i] = groupUsers_[groupCount_ - 1];
            groups_[--groupCount_] = nullptr;
            leave = true;
            break;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
    // RemoveMember and the release of the table's reference happen outside the spin lock.
    if (leave) {
        group->RemoveMember(static_cast<IServiceSink*>(this));
        group->Release();
    }
}

STDMETHODIMP_(void) PortWaveCyclic::Notify(PSERVICEGROUP ServiceGroup)
{
    // The service runs from the group's DPC: the caller may hold the very lock that the
    // stream's GetPosition takes.
    Platform::CheckIrql("IPortWaveCyclic::Notify", std::source_location::current());
    // A null group is ignored. The service itself runs when the group's DPC calls RequestService.
    if (ServiceGroup != nullptr) {
        ServiceGroup->RequestService();
    }
}

STDMETHODIMP_(void) PortWaveCyclic::RequestService()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (PLIST_ENTRY entry = pins_.Flink; entry != &pins_; entry = entry->Flink) {
        WavePin* pin = CONTAINING_RECORD(entry, WavePin, link);
        // Only running pins have their position followed. Their notifications count rises by one
        // for each service, and PinInfo reports that count.
        if (pin->state == KSSTATE_RUN) {
            FollowPosition(pin);
            pin->notifications++;
        }
    }
    KeReleaseSpinLock(&lock_, irql);
}

STDMETHODIMP_(NTSTATUS)
PortWaveCyclic::NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN OuterUnknown,
                                   PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                   BOOLEAN DemandMode, DMA_SPEED DmaSpeed)
{
    Platform::CheckIrql("IPortWaveCyclic::NewSlaveDmaChannel", std::source_location::current());
    (void)OuterUnknown;
    (void)DmaIndex;
    (void)MaximumLength;
    (void)DemandMode;
    (void)DmaSpeed;
    if (DmaChannel == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DmaChannel = nullptr;
    // A subordinate channel needs a DMA resource of the start; a unit on the bus gets none.
    if (ResourceList == nullptr || ResourceList->NumberOfEntriesOfType(CmResourceTypeDma) <= DmaIndex) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS)
PortWaveCyclic::NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                    PRESOURCELIST ResourceList, ULONG MaximumLength,
                                    BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, DMA_WIDTH DmaWidth,
                                    DMA_SPEED DmaSpeed)
{
    Platform::CheckIrql("IPortWaveCyclic::NewMasterDmaChannel", std::source_location::current());
    (void)ResourceList; // documented as unused
    (void)Dma32BitAddresses;
    (void)Dma64BitAddresses;
    (void)DmaWidth;
    (void)DmaSpeed;
    if (DmaChannel == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A COM method carries no caller's line: the channel is refused by kind only.
    if (Platform::AllocationRefused(Platform::AllocationKind::DmaChannel,
                                    "IPortWaveCyclic::NewMasterDmaChannel",
                                    std::source_location::current())) {
        *DmaChannel = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NewDmaChannel(DmaChannel, OuterUnknown, MaximumLength);
}

STDMETHODIMP_(NTSTATUS) PortWaveCyclic::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    const auto where = std::source_location::current();
    Platform::CheckIrql("IUnregisterSubdevice::UnregisterSubdevice", where);
    DeviceContext* context = ContextOf(DeviceObject, "UnregisterSubdevice: not a port class device", where);
    // A device object that is not a port class device yields a null context and
    // STATUS_INVALID_PARAMETER.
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

void PortWaveCyclic::ReleaseChildren()
{
    // May run inside a pin's close, from the release of the pin's own stream (the driver
    // unregisters its filters there): nothing of the closing pin is touched here, and the
    // port's lock is not held while the miniport goes.
    KIRQL irql;
    // The fields are cleared before anything is released. A nested or repeated call therefore sees
    // nulls and releases nothing twice.
    KeAcquireSpinLock(&lock_, &irql);
    PMINIPORTWAVECYCLIC miniport = miniport_;
    PUNKNOWN unknownMiniport = unknownMiniport_;
    miniport_ = nullptr;
    unknownMiniport_ = nullptr;
    descriptor_ = nullptr;
    children_ = false;
    KeReleaseSpinLock(&lock_, irql);
    if (miniport != nullptr) {
        miniport->Release();
    }
    // The caller's unknown is released after the queried interface, the reverse of the order in
    // which Init stored them.
    if (unknownMiniport != nullptr) {
        unknownMiniport->Release();
    }
}

ULONG PortWaveCyclic::Categories(const GUID* const** categories)
{
    *categories = categories_;
    // The count is zero until a successful Init fills categories_.
    return categoryCount_;
}

NTSTATUS PortWaveCyclic::CreateFilter(PIRP irp, PFILE_OBJECT file)
{
    // After ReleaseChildren no new filter can be opened.
    if (!children_) {
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    auto context = NewInPool<SubdeviceFile>(kFileTag);
    auto filter = NewInPool<WaveFilter>(kPinTag);
    // If either allocation fails, the other one is freed, so nothing leaks on
    // STATUS_INSUFFICIENT_RESOURCES.
    if (context == nullptr || filter == nullptr) {
        if (context != nullptr) {
            ExFreePoolWithTag(context, kFileTag);
        }
        if (filter != nullptr) {
            ExFreePoolWithTag(filter, kPinTag);
        }
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    context->signature = kFileSignature;
    context->kind = kFilterFile;
    context->port = this;
    context->object = filter;
    // The filter file holds the filter's first reference. ReleaseFilter frees the filter only when
    // its count reaches zero.
    filter->references = 1;
    // This reference belongs to the file and is dropped when IRP_MJ_CLOSE is handled.
    AddRef();
    file->FsContext = context;
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS PortWaveCyclic::FileRequest(PIRP irp, SubdeviceFile* file)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    switch (stack->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
        // Filter and pin files alike send their property requests to Property.
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_PROPERTY) {
            return Property(irp, file);
        }
        // The client moves the data through the cyclic buffer; the port takes no stream requests.
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_CLOSE: {
        // A pin goes at its close (after its client stopped it or not); a filter's pins hold the
        // filter's file, so a filter closes after them.
        stack->FileObject->FsContext = nullptr;
        if (file->kind == kPinFile) {
            auto pin = static_cast<WavePin*>(file->object);
            ClosePin(pin);
            ExFreePoolWithTag(pin, kPinTag);
        } else {
            ReleaseFilter(static_cast<WaveFilter*>(file->object));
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

void PortWaveCyclic::PinInfo(WavePin* pin, WavePinInfo* info)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // A running pin's position is brought up to date first, so bytesMoved is current when it is
    // copied.
    if (pin->state == KSSTATE_RUN) {
        FollowPosition(pin);
    }
    info->buffer = static_cast<PUCHAR>(pin->dma->SystemAddress());
    // A pin with no mapped buffer reports a size of 0.
    info->size = info->buffer != nullptr ? pin->dma->BufferSize() : 0;
    info->framing = pin->framing;
    info->notifications = pin->notifications;
    info->bytesMoved = pin->bytesMoved;
    KeReleaseSpinLock(&lock_, irql);
    LONGLONG time = LONGLONG(info->bytesMoved);
    // The stream is called after the port's lock is released. When normalization fails, streamTime
    // is 0.
    info->streamTime = NT_SUCCESS(pin->stream->NormalizePhysicalPosition(&time)) ? time : 0;
}

void ReleaseFilter(WaveFilter* filter)
{
    // The filter is freed only on the decrement that reaches zero. Any other holder keeps it
    // alive.
    if (InterlockedDecrement(&filter->references) == 0) {
        ExFreePoolWithTag(filter, kPinTag);
    }
}

NTSTATUS NewPortWaveCyclic(PPORT* port)
{
    // The port is made without an outer unknown.
    auto object = NewInPool<PortWaveCyclic>(kPortTag, PUNKNOWN(nullptr));
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This is the reference returned to the caller through *port.
    object->NonDelegatingAddRef();
    *port = static_cast<IPortWaveCyclic*>(object);
    return STATUS_SUCCESS;
}

} // namespace Platform::PortCls

NTSTATUS Platform::PortCls::QueryWavePin(HANDLE pin, WavePinInfo* info)
{
    // This runs only at PASSIVE_LEVEL, as ObReferenceObjectByHandle with a user-mode handle
    // requires.
    Platform::CheckIrqlRange("QueryWavePin", PASSIVE_LEVEL, PASSIVE_LEVEL, std::source_location::current());
    PVOID object = nullptr;
    // The handle must name a file object and is checked as a user-mode handle. Any failure is
    // reported as STATUS_INVALID_HANDLE.
    NTSTATUS status = ObReferenceObjectByHandle(pin, 0, *IoFileObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_HANDLE;
    }
    auto file = static_cast<PFILE_OBJECT>(object);
    SubdeviceFile* context = SubdeviceFileOf(file);
    PVOID wave = nullptr;
    status = STATUS_INVALID_HANDLE;
    // The query for IID_IPortWaveCyclic admits only files of a WaveCyclic port. Its reference
    // keeps the port alive while PinInfo runs and is released right after.
    if (context != nullptr && context->kind == kPinFile &&
        NT_SUCCESS(context->port->QueryInterface(IID_IPortWaveCyclic, &wave))) {
        // The query returns the IPortWaveCyclic base pointer, so the cast goes through that
        // interface to reach the PortWaveCyclic object.
        auto port = static_cast<PortWaveCyclic*>(static_cast<IPortWaveCyclic*>(wave));
        port->PinInfo(static_cast<WavePin*>(context->object), info);
        port->Release();
        status = STATUS_SUCCESS;
    }
    // The file object's reference is dropped on every path, success or failure.
    ObDereferenceObject(object);
    return status;
}
