// A KS read request on a pin that its caller gives up, as a client's end or CancelIo does: sent
// from kernel mode on the pin's file object with a non-paged header and buffer, then cancelled.
#pragma once

#include "Platform/Nt/ExHost.h"
#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Core/Process.h"

namespace TestSupport {

class GivenUpKsRead
{
public:
    static constexpr ULONG kBytes = 64;
    static constexpr ULONG kTag = 'rKsT';

    // Sends the read on the pin (a handle of `process`); answers what IoCallDriver answered.
    NTSTATUS Send(Sim::Process& process, HANDLE pin)
    {
        {
            Sim::ProcessScope scope(process);
            NTSTATUS status = ObReferenceObjectByHandle(pin, 0, *IoFileObjectType, KernelMode,
                                                        reinterpret_cast<PVOID*>(&file_), nullptr);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        header_ = static_cast<PKSSTREAM_HEADER>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KSSTREAM_HEADER), kTag));
        data_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kBytes, kTag));
        RtlZeroMemory(header_, sizeof(*header_));
        header_->Size = sizeof(KSSTREAM_HEADER);
        header_->Data = data_;
        header_->FrameExtent = kBytes;
        KeInitializeEvent(&event_, NotificationEvent, FALSE);
        PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file_);
        irp_ = IoBuildDeviceIoControlRequest(IOCTL_KS_READ_STREAM, device, nullptr, 0, header_,
                                             sizeof(KSSTREAM_HEADER), FALSE, &event_, &io_);
        if (irp_ == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        IoGetNextIrpStackLocation(irp_)->FileObject = file_;
        return IoCallDriver(device, irp_);
    }
    // Gives the read up: IoCancelIrp's answer.
    BOOLEAN Cancel() { return IoCancelIrp(irp_); }
    // Waits up to `timeout` (100 ns units) for the read to complete: STATUS_SUCCESS or STATUS_TIMEOUT.
    NTSTATUS Wait(LONGLONG timeout)
    {
        LARGE_INTEGER due;
        due.QuadPart = -timeout;
        return KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, timeout != 0 ? &due : nullptr);
    }
    NTSTATUS Status() const { return io_.Status; }
    ~GivenUpKsRead()
    {
        if (file_ != nullptr) {
            ObDereferenceObject(file_);
        }
        if (data_ != nullptr) {
            ExFreePoolWithTag(data_, kTag);
        }
        if (header_ != nullptr) {
            ExFreePoolWithTag(header_, kTag);
        }
    }

private:
    PFILE_OBJECT file_ = nullptr;
    PKSSTREAM_HEADER header_ = nullptr;
    PUCHAR data_ = nullptr;
    PIRP irp_ = nullptr;
    KEVENT event_;
    IO_STATUS_BLOCK io_ = {};
};

} // namespace TestSupport
