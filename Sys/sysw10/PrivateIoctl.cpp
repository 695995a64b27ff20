// Dispatch of the control device's requests: the code and buffer-size checks against the
// request table, and the routing to the handlers.
#include "AdapterObject.h"
#include "ControlDispatch.h"
#include "Shared/ControlCodeTable.h"
#include "Shared/ControlRecords.h"
#include "UnitHandlers.h"

namespace {

// The smallest buffers the request needs, in and out.
void MinimumSizes(const ControlCodeInfo* info, PIRP irp, ULONG inputLength, ULONG outputLength,
                  ULONG* minInput, ULONG* minOutput)
{
    *minInput = info->minInputBytes;
    *minOutput = info->minOutputBytes;
    if (info->minBytes32Bit != 0 && IoIs32bitProcess(irp)) {
        *minInput = info->minBytes32Bit;
        *minOutput = info->minBytes32Bit;
    }
    if (info->code == IOCTL_PARAM_REQUEST && inputLength >= kParamRequestBytes &&
        outputLength >= kParamRequestBytes) {
        // The command decides the form of the request.
        ULONG command;
        RtlCopyMemory(&command, (PUCHAR)irp->AssociatedIrp.SystemBuffer + kParamRequestCommandOffset,
                      sizeof(command));
        ULONG needed = command == kParamCommandReadLevels  ? kParamRequestLevelsBytes
                       : command == kParamCommandReadState ? kParamRequestStateBytes
                                                           : kParamRequestBytes;
        *minInput = needed;
        *minOutput = needed;
    }
}

// An ASIO request: refused unless the unit runs at high speed.
NTSTATUS RouteAsio(UsbDevice* usbDevice, PIRP irp)
{
    if (usbDevice->binding.highSpeed == 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return AsioIoctl(usbDevice, irp);
}

// IOCTL_ASIO_STOP and IOCTL_ASIO_RESERVED_84B run with the peak stream paused. The unit's stop
// may drop the peak-stream event meanwhile, so a referenced copy is used.
NTSTATUS RouteAsioPeakPaused(UsbDevice* usbDevice, PIRP irp)
{
    DeviceParamBlock* block = &usbDevice->paramBlock;
    PRKEVENT event = DeviceParamReferencePeakEvent(block);
    if (event != nullptr) {
        PeakStreamIoctl(block, 0, nullptr);
        ObDereferenceObject(event);
    }
    NTSTATUS status = RouteAsio(usbDevice, irp);
    event = DeviceParamReferencePeakEvent(block);
    if (event != nullptr) {
        PeakStreamIoctl(block, 1, event);
        ObDereferenceObject(event);
    }
    return status;
}

NTSTATUS RouteParamSetStream(UsbDevice* usbDevice, PVOID buffer)
{
    DeviceParamBlock* block = &usbDevice->paramBlock;
    ULONG value = ((const ValueBlock*)buffer)->value;
    PRKEVENT event = DeviceParamReferencePeakEvent(block);
    if (event != nullptr) {
        PeakStreamIoctl(block, value, value == 1 ? event : nullptr);
        ObDereferenceObject(event);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Route(const ControlCodeInfo* info, UsbDevice* usbDevice, PIRP irp)
{
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (info->handler) {
    case ControlHandler::DeviceInfo:
        return DeviceInfoIoctl(usbDevice, irp);
    case ControlHandler::Clock:
        return ClockIoctl(usbDevice, irp);
    case ControlHandler::Asio:
        return RouteAsio(usbDevice, irp);
    case ControlHandler::AsioPeakPaused:
        return RouteAsioPeakPaused(usbDevice, irp);
    case ControlHandler::InputMonitor:
        // The published input-monitor structure follows the first 8 bytes.
        InputMonitorIoctl(&usbDevice->paramBlock, (const InputMonitorFields*)((PUCHAR)buffer + 8));
        return STATUS_SUCCESS;
    case ControlHandler::ParamRequest:
        return ParamRequestIoctl(&usbDevice->paramBlock, irp, buffer) ? STATUS_SUCCESS
                                                                      : STATUS_INVALID_PARAMETER;
    case ControlHandler::ParamSetStream:
        return RouteParamSetStream(usbDevice, buffer);
    case ControlHandler::None:
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

NTSTATUS DispatchPrivateIoctl(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    AdapterObject* adapter = ExtensionPartOf(deviceObject)->adapter;

    NTSTATUS status;
    const ControlCodeInfo* info = FindControlCode(code);
    if (info == nullptr || info->handler == ControlHandler::None) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        ULONG minInput;
        ULONG minOutput;
        MinimumSizes(info, irp, inputLength, outputLength, &minInput, &minOutput);
        if (inputLength < minInput || outputLength < minOutput) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            if (ControlCode::MethodOf(code) == ControlCode::kMethodBuffered && outputLength > inputLength) {
                // The whole output goes back to the caller: what no handler writes is zero, never
                // stale pool.
                RtlZeroMemory((PUCHAR)irp->AssociatedIrp.SystemBuffer + inputLength,
                              outputLength - inputLength);
            }
            status = Route(info, &adapter->usbDevice, irp);
        }
    }

    irp->IoStatus.Status = status;
    irp->IoStatus.Information = status == STATUS_BUFFER_TOO_SMALL ? 0 : outputLength;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
