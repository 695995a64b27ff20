// Device control requests that the I/O manager builds (IoBuildDeviceIoControlRequest and the
// system service behind DeviceIoControl), their buffers by transfer method, and how such a
// request is finished once its completion reaches the top of the stack.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"
#include "Sim/Core/Process.h"
#include "Platform/Nt/VerifierHost.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace Platform {

namespace {

constexpr ULONG kSystemBufferTag = IopTag("IoBf");
// What fresh, non-zeroed pool holds (as ExPool fills it).
constexpr UCHAR kFreshPoolFill = 0xC9;

struct FileReferenceRelease
{
    void operator()(PFILE_OBJECT file) const { ObDereferenceObject(file); }
};

// Serialises the requests on a file object opened for synchronous I/O, as Windows does.
class SynchronousFileLock
{
public:
    explicit SynchronousFileLock(PFILE_OBJECT file)
        : file_((file->Flags & FO_SYNCHRONOUS_IO) ? file : nullptr)
    {
        if (file_ != nullptr) {
            KeWaitForSingleObject(&file_->Lock, Executive, KernelMode, FALSE, nullptr);
        }
    }
    ~SynchronousFileLock()
    {
        if (file_ != nullptr) {
            KeSetEvent(&file_->Lock, IO_NO_INCREMENT, FALSE);
        }
    }
    SynchronousFileLock(const SynchronousFileLock&) = delete;
    SynchronousFileLock& operator=(const SynchronousFileLock&) = delete;

private:
    PFILE_OBJECT file_;
};

// Gives the IRP the buffers of a device control request as the code's transfer method says.
// A user-mode requester's buffers are probed first; a bad one fails with the raised status.
NTSTATUS SetUpDeviceControlBuffers(PIRP irp, PIO_STACK_LOCATION stack, ULONG code, PVOID input,
                                   ULONG inputLength, PVOID output, ULONG outputLength, KPROCESSOR_MODE mode)
{
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    ULONG method = METHOD_FROM_CTL_CODE(code);
    if (method == METHOD_NEITHER) {
        stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
        return STATUS_SUCCESS;
    }

    // Buffered: one system buffer for input and output. Direct: the system buffer holds the
    // input, an MDL describes the output.
    ULONG systemLength = method == METHOD_BUFFERED ? std::max(inputLength, outputLength) : inputLength;
    __try {
        if (mode == UserMode) {
            ProbeForRead(input, inputLength, 1);
            if (method == METHOD_BUFFERED) {
                ProbeForWrite(output, outputLength, 1);
            }
        }
        if (systemLength != 0) {
            auto buffer =
                static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, systemLength, kSystemBufferTag));
            if (buffer == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (inputLength != 0) {
                std::memcpy(buffer, input, inputLength);
            }
            // Beyond the input the buffer holds what fresh pool holds: a driver must write (or
            // zero) every byte of the output it answers.
            std::memset(buffer + inputLength, kFreshPoolFill, systemLength - inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (method == METHOD_BUFFERED && outputLength != 0) {
                irp->Flags |= IRP_INPUT_OPERATION;
            }
        }
        if (method != METHOD_BUFFERED && outputLength != 0) {
            PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            MmProbeAndLockPages(mdl, mode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        irp->UserBuffer = output;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

} // namespace

IoRequest* IopNewRequest(PKEVENT userEvent, PIO_STATUS_BLOCK userIosb)
{
    auto request = new IoRequest;
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    request->userEvent = userEvent;
    request->userIosb = userIosb;
    return request;
}

void IopReleaseRequest(IoRequest* request)
{
    if (request->references.fetch_sub(1) == 1) {
        delete request;
    }
}

void IopReleaseIrpBuffers(PIRP irp)
{
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
        irp->AssociatedIrp.SystemBuffer = nullptr;
        irp->Flags &= ~ULONG(IRP_DEALLOCATE_BUFFER);
    }
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
}

void IopReleaseIrp(PIRP irp)
{
    IopReleaseIrpBuffers(irp);
    IopFreeIrp(irp);
}

namespace {

// Copies a buffered output back, frees the buffers, stores the result and lets the requester
// go; frees the IRP unless its top dispatch routine has not returned to IoCallDriver yet.
void FinishRequest(PIRP irp, bool copyBack)
{
    IoRequest* request = irp->PlatformRequest;
    IO_STATUS_BLOCK result = irp->IoStatus;
    if (copyBack) {
        // Never more than the caller's output buffer holds, whatever Information says. The copy
        // is made in the requester's context, as the platform makes it in the requesting thread.
        size_t bytes = std::min<ULONG_PTR>(result.Information, request->outputLength);
        Sim::ProcessScope requester(request->requestor != nullptr ? *request->requestor
                                                                  : Sim::CurrentProcess());
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    IopReleaseIrpBuffers(irp);
    // An error that never pended reaches the requester only as IoCallDriver's answer: neither
    // its I/O status block nor its event is touched.
    bool tellRequester = !NT_ERROR(result.Status) || irp->PendingReturned;
    {
        std::lock_guard<std::mutex> lock(request->dispatchLock);
        if (request->inTopDispatch) {
            request->finishedIrp = irp; // IoCallDriver frees it when the routine returns
            irp = nullptr;
        }
    }
    if (irp != nullptr) {
        IopFreeIrp(irp);
    }

    if (tellRequester) {
        if (request->userIosb != nullptr) {
            *request->userIosb = result;
        }
        request->result = result;
    }
    request->finished.store(true);
    if (request->userEvent == nullptr) {
        KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    } else if (tellRequester) {
        KeSetEvent(request->userEvent, IO_NO_INCREMENT, FALSE);
    }
    IopReleaseRequest(request);
}

} // namespace

void IopFinishRequest(PIRP irp, const std::source_location& where)
{
    // A buffered output goes back unless the status is an error.
    bool copyBack = (irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) &&
                    !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer != nullptr &&
                    irp->AssociatedIrp.SystemBuffer != nullptr;
    ULONG outputLength = irp->PlatformRequest->outputLength;
    if (copyBack && irp->IoStatus.Information > outputLength) {
        // On Windows the copy would run past the caller's buffer. A report that throws still
        // leaves the request finished, with the copy bounded.
        try {
            VerifierFail("IO_INFORMATION_TOO_LARGE",
                         "IoCompleteRequest: a buffered request completed with Information " +
                             std::to_string(irp->IoStatus.Information) + ", more than its output length " +
                             std::to_string(outputLength),
                         where);
        } catch (...) {
            FinishRequest(irp, copyBack);
            throw;
        }
    }
    FinishRequest(irp, copyBack);
}

NTSTATUS IopCallAndWait(PDEVICE_OBJECT device, PIRP irp, IoRequest* request,
                        const std::source_location& where)
{
    NTSTATUS status = IoCallDriver(device, irp, where);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, nullptr);
        return request->result.Status;
    }
    if (!request->finished.load()) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                     "IoCallDriver: a dispatch routine answered a status other than STATUS_PENDING without "
                     "completing the IRP",
                     where);
        KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, nullptr);
    }
    return status;
}

NTSTATUS IoDeviceControlForUser(HANDLE handle, ULONG ioControlCode, PVOID inputBuffer, ULONG inputLength,
                                PVOID outputBuffer, ULONG outputLength, PIO_STATUS_BLOCK ioStatus)
{
    const std::source_location where = std::source_location::current();
    IopRequirePassiveLevel("DeviceIoControl", where);
    *ioStatus = {};
    ULONG accessBits = (ioControlCode >> 14) & 3;
    ACCESS_MASK access = ((accessBits & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) |
                         ((accessBits & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
    PVOID object = nullptr;
    NTSTATUS status =
        ObReferenceObjectByHandle(handle, access, IopFileObjectType(), UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto file = static_cast<PFILE_OBJECT>(object);
    std::unique_ptr<FILE_OBJECT, FileReferenceRelease> fileReference(file);
    SynchronousFileLock fileLock(file);
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = IopAllocateIrp(device->StackSize);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = UserMode;
    irp->Flags = IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->FileObject = file;
    status = SetUpDeviceControlBuffers(irp, stack, ioControlCode, inputBuffer, inputLength, outputBuffer,
                                       outputLength, UserMode);
    if (!NT_SUCCESS(status)) {
        IopReleaseIrp(irp);
        return status;
    }
    IoRequestHolder request;
    request->requestor = &Sim::CurrentProcess();
    request->outputLength = outputLength;
    request.AttachTo(irp);
    status = IopCallAndWait(device, irp, request.Get(), where);
    *ioStatus = request->result;
    return status;
}

} // namespace Platform

using namespace Platform;

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock, const std::source_location& where)
{
    CheckIrql("IoBuildDeviceIoControlRequest", where);
    if (AllocationRefused(AllocationKind::IoRequest, "IoBuildDeviceIoControlRequest", where)) {
        return nullptr;
    }
    PIRP irp = IopAllocateIrp(DeviceObject->StackSize);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->RequestorMode = KernelMode;
    irp->Flags = IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    NTSTATUS status = SetUpDeviceControlBuffers(irp, stack, IoControlCode, InputBuffer, InputBufferLength,
                                                OutputBuffer, OutputBufferLength, KernelMode);
    if (!NT_SUCCESS(status)) {
        IopReleaseIrp(irp);
        return nullptr;
    }
    // The record belongs to the IRP alone: the caller waits on its own event.
    IoRequest* request = IopNewRequest(Event, IoStatusBlock);
    request->requestor = &Sim::CurrentProcess();
    request->outputLength = OutputBufferLength;
    irp->PlatformRequest = request;
    return irp;
}

BOOLEAN IoIs32bitProcess(PIRP Irp, const std::source_location& where)
{
    CheckIrql("IoIs32bitProcess", where);
    if (Irp == nullptr) {
        return Sim::CurrentProcess().Is32Bit();
    }
    if (Irp->RequestorMode != UserMode) {
        return FALSE;
    }
    if (Irp->PlatformRequest != nullptr && Irp->PlatformRequest->requestor != nullptr) {
        return Irp->PlatformRequest->requestor->Is32Bit();
    }
    return Sim::CurrentProcess().Is32Bit();
}
