// Pipe binding, alternate switching, the pipe reset and request packets.
#include "UsbPipe.h"
#include "PoolTags.h"
#include "UsbConfig.h"

namespace {

void CopyPipeRecord(UsbPipe* pipe)
{
    PUSBD_INTERFACE_INFORMATION information = pipe->owner->interfaces[pipe->interfaceNumber].information;
    ULONG index = pipe->PipeIndex();
    // With no stored selection, or an index past the interface's pipe count, only the handle is
    // cleared; the size, address, interval and type keep their old values.
    if (information == nullptr || (index != 0 && index >= information->NumberOfPipes)) {
        pipe->handle = nullptr;
        return;
    }
    const USBD_PIPE_INFORMATION& record = information->Pipes[index];
    pipe->handle = record.PipeHandle;
    pipe->maxPacketSize = record.MaximumPacketSize;
    pipe->endpointAddress = record.EndpointAddress;
    pipe->interval = record.Interval;
    pipe->pipeType = (ULONG)record.PipeType;
}

} // namespace

PIRP AllocateRequestPacket(UsbPipe* pipe)
{
    // Worked case: a StackSize of 3 gives 4 locations, and the same count sizes the
    // IoInitializeIrp call.
    CCHAR stackSize = (CCHAR)(UCHAR)(pipe->owner->physicalDeviceObject->StackSize + 1);
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp != nullptr) {
        IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    }
    return irp;
}

ULONG BindPipe(UsbPipe* pipe, UsbDevice* usbDevice, ULONG interfaceNumber, ULONG alternate)
{
    PAGED_CODE();
    if (interfaceNumber >= kUnitInterfaces) {
        return 0;
    }
    // Only an interface without a stored selection is selected with `alternate`; an interface that
    // is already selected keeps its current alternate, and the argument is ignored.
    if (usbDevice->interfaces[interfaceNumber].information == nullptr) {
        SelectInterface(usbDevice, interfaceNumber, alternate);
        if (usbDevice->interfaces[interfaceNumber].information == nullptr) {
            return 0;
        }
    }
    // CopyPipeRecord reads owner and interfaceNumber, so they are set first; a failed bind leaves
    // both untouched.
    pipe->owner = usbDevice;
    pipe->interfaceNumber = interfaceNumber;
    CopyPipeRecord(pipe);
    return 1;
}

void RefreshHandle(UsbPipe* pipe)
{
    // A new selection brings new pipe handles, so the record is copied again; an unbound pipe has
    // no owner and is skipped.
    if (pipe->owner != nullptr) {
        CopyPipeRecord(pipe);
    }
}

ULONG SelectForRate(UsbPipe* pipe)
{
    PAGED_CODE();
    ConfigBinding* binding = &pipe->owner->binding;
    KIRQL oldIrql;
    // currentRate and the rate table are read under one hold of the binding lock, so the alternate
    // always matches a single rate.
    KeAcquireSpinLock(&binding->bindingLock, &oldIrql);
    // Both audio interfaces take the playback interface's alternate for the rate.
    ULONG alternate = binding->rates.rateAlternate[RateTableIndex(binding->currentRate)];
    KeReleaseSpinLock(&binding->bindingLock, oldIrql);
    // selected takes SelectInterface's 1 or 0, so after a failed selection ReturnToIdle later does
    // nothing.
    pipe->selected = SelectInterface(pipe->owner, pipe->interfaceNumber, alternate);
    return pipe->selected;
}

void ReturnToIdle(UsbPipe* pipe)
{
    PAGED_CODE();
    if (pipe->selected == 0) {
        return;
    }
    // The idle alternate is entry 0 of the rate table.
    SelectInterface(pipe->owner, pipe->interfaceNumber, pipe->owner->binding.rates.rateAlternate[0]);
    pipe->selected = 0;
}

ULONG SelectActive(UsbPipe* pipe)
{
    PAGED_CODE();
    pipe->selected = SelectInterface(pipe->owner, pipe->interfaceNumber, pipe->ActiveAlternate());
    return pipe->selected;
}

void SelectIdle(UsbPipe* pipe)
{
    PAGED_CODE();
    if (pipe->selected == 0) {
        return;
    }
    SelectInterface(pipe->owner, pipe->interfaceNumber, pipe->IdleAlternate());
    pipe->selected = 0;
}

ULONG ResetPipe(UsbPipe* pipe)
{
    PAGED_CODE();
    ULONG size = sizeof(struct _URB_PIPE_REQUEST);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, size, kTagUrb);
    if (urb == nullptr) {
        return (ULONG)STATUS_INSUFFICIENT_RESOURCES;
    }
    // The URB lives only for this synchronous call and is freed once its USBD status has been
    // read.
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipe->handle;
    NTSTATUS status = SubmitUrbSync(pipe->owner, urb);
    // Success needs both the request's NTSTATUS and the URB's USBD status; a failure of either
    // gives 0.
    ULONG result = NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status) ? 1 : 0;
    ExFreePoolWithTag(urb, kTagUrb);
    return result;
}

ULONG SendPacket(UsbPipe* pipe, PIRP irp)
{
    NTSTATUS status = IoCallDriver(pipe->owner->physicalDeviceObject, irp);
    // Only NT_ERROR counts as failure, so STATUS_PENDING and warning statuses answer 1, and a
    // pending request's outcome is not seen here.
    return NT_ERROR(status) ? 0 : 1;
}
