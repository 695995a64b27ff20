// File objects: opening a device by name (IRP_MJ_CREATE), the last handle's IRP_MJ_CLEANUP and
// the last reference's IRP_MJ_CLOSE, and the user-mode open behind CreateFileW.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/IrqlRules.h"
#include "Sim/Core/Process.h"
#include "Platform/Nt/ObHost.h"

#include <cstring>

namespace Platform {

namespace {

constexpr ULONG kFileNameTag = IopTag("IoNm");

// Sends a CLEANUP or CLOSE for the file object and waits for it.
void SendFileRequest(PFILE_OBJECT file, UCHAR majorFunction)
{
    // The IRP gets one stack location per driver in the stack that the file's requests go to, as
    // IoGetRelatedDeviceObject reports it.
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = IopAllocateIrp(device->StackSize);
    if (irp == nullptr) {
        return; // no pool: the driver does not hear of it
    }
    irp->RequestorMode = KernelMode;
    // Both CLEANUP and CLOSE go down as synchronous close operations in kernel mode, whoever
    // opened the file.
    irp->Flags = IRP_SYNCHRONOUS_API | IRP_CLOSE_OPERATION;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = majorFunction;
    stack->FileObject = file;
    // The request names the calling process as requestor before it is attached to the IRP, and
    // IopCallAndWait blocks until the request completes.
    IoRequestHolder request;
    request->requestor = &Sim::CurrentProcess();
    request.AttachTo(irp);
    IopCallAndWait(device, irp, request.Get(), std::source_location::current());
}

// Close callback of the file type. Because IopCleanupFile sets FO_CLEANUP_COMPLETE, a later call
// from DeleteFileObject for the same file sends nothing.
void CloseLastFileHandle(PVOID body)
{
    IopCleanupFile(static_cast<PFILE_OBJECT>(body));
}

// Delete callback of the file type. A null DeviceObject means no open reached the driver
// (CreateFileOnDevice clears it on failure), so no CLEANUP or CLOSE is sent and the device hold is
// not released a second time.
void DeleteFileObject(PVOID body)
{
    auto file = static_cast<PFILE_OBJECT>(body);
    if (file->DeviceObject != nullptr) {
        // A file object that never had a handle is cleaned up here.
        IopCleanupFile(file);
        // CLOSE goes down while the file still holds its device; the hold is released only after
        // the driver has answered.
        SendFileRequest(file, IRP_MJ_CLOSE);
        IopReleaseDeviceForFile(file->DeviceObject);
        file->DeviceObject = nullptr;
    }
    if (file->FileName.Buffer != nullptr) {
        ExFreePoolWithTag(file->FileName.Buffer, kFileNameTag);
        file->FileName.Buffer = nullptr;
    }
    if (file->RelatedFileObject != nullptr) {
        PFILE_OBJECT related = file->RelatedFileObject;
        // The field is cleared before the reference is dropped, so no stale pointer stays in this
        // object if the related file is deleted by that call.
        file->RelatedFileObject = nullptr;
        ObDereferenceObject(related);
    }
}

// Registered once at static initialization; IopFileObjectType and IoFileObjectType both hand out
// this same type.
POBJECT_TYPE fileObjectType = CreateObjectType({"File", DeleteFileObject, CloseLastFileHandle});

// Takes an open hold on the device a path leads to.
NTSTATUS ReferenceDeviceByPath(const std::u16string& path, PDEVICE_OBJECT* device, std::u16string* remainder)
{
    // The database lock covers the resolution, the exclusive check and the count increment, so two
    // concurrent opens of a DO_EXCLUSIVE device cannot both see ReferenceCount 0.
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    NTSTATUS status = IoNamespace::Current().ResolveDevice(path, device, remainder);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT target = *device;
    // Devices pending deletion or unload refuse opens, and so do devices still flagged as
    // initializing (LoadDriver clears that flag after DriverEntry).
    if ((target->DeviceObjectExtension->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING)) ||
        (target->Flags & DO_DEVICE_INITIALIZING)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // An exclusive device allows one open at a time: a second open while the count is 1 answers
    // STATUS_ACCESS_DENIED.
    if ((target->Flags & DO_EXCLUSIVE) && target->ReferenceCount != 0) {
        return STATUS_ACCESS_DENIED;
    }
    // Two holds are taken, an open count and an object reference; the caller hands them back
    // through IopReleaseDeviceForFile.
    target->ReferenceCount++;
    ObReferenceObject(target);
    return STATUS_SUCCESS;
}

} // namespace

POBJECT_TYPE IopFileObjectType()
{
    return fileObjectType;
}

void IopCleanupFile(PFILE_OBJECT fileObject)
{
    // Returns without sending when the create failed or the file was already cleaned up, so each
    // file object gets at most one CLEANUP from the last handle, DeleteFileObject,
    // IoGetDeviceObjectPointer or a failed handle insert.
    if (fileObject->DeviceObject == nullptr || (fileObject->Flags & FO_CLEANUP_COMPLETE)) {
        return;
    }
    // The flag is set before the IRP goes down, so a call that re-enters during the CLEANUP sends
    // nothing more.
    fileObject->Flags |= FO_CLEANUP_COMPLETE;
    SendFileRequest(fileObject, IRP_MJ_CLEANUP);
}

namespace {

// Takes an open hold on the device of a related file (a create relative to an open file).
NTSTATUS ReferenceDeviceOfFile(PFILE_OBJECT related, PDEVICE_OBJECT* device)
{
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    PDEVICE_OBJECT target = related->DeviceObject;
    // Unlike a path open, this check ignores DO_DEVICE_INITIALIZING and DO_EXCLUSIVE, so a related
    // open adds to the count even on an exclusive device.
    if (target == nullptr ||
        (target->DeviceObjectExtension->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING))) {
        return STATUS_NO_SUCH_DEVICE;
    }
    target->ReferenceCount++;
    ObReferenceObject(target);
    *device = target;
    return STATUS_SUCCESS;
}

// Creates the file object on the device (held by the caller) and sends IRP_MJ_CREATE with the
// remainder as its file name and the related file, if any.
NTSTATUS CreateFileOnDevice(PDEVICE_OBJECT device, const std::u16string& remainder, PFILE_OBJECT related,
                            ACCESS_MASK desiredAccess, ULONG shareAccess, ULONG disposition,
                            ULONG createOptions, KPROCESSOR_MODE requestorMode, PFILE_OBJECT* fileObject,
                            const std::source_location& where)
{
    NTSTATUS status = STATUS_SUCCESS;
    auto file = static_cast<PFILE_OBJECT>(CreateObject(fileObjectType, sizeof(FILE_OBJECT)));
    // This function owns the caller's device hold from here on and releases it on every failure
    // path.
    if (file == nullptr) {
        IopReleaseDeviceForFile(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    // Either synchronous create option marks the file for synchronous I/O.
    if (createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) {
        file->Flags |= FO_SYNCHRONOUS_IO;
    }
    file->ReadAccess = (desiredAccess & FILE_READ_DATA) != 0;
    file->WriteAccess = (desiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (desiredAccess & DELETE) != 0;
    // Share bits follow FILE_SHARE_READ (1), FILE_SHARE_WRITE (2) and FILE_SHARE_DELETE (4).
    file->SharedRead = (shareAccess & 1) != 0;
    file->SharedWrite = (shareAccess & 2) != 0;
    file->SharedDelete = (shareAccess & 4) != 0;
    if (related != nullptr) {
        // The new file keeps its own reference on the related file, which DeleteFileObject drops.
        ObReferenceObject(related);
        file->RelatedFileObject = related;
    }
    KeInitializeEvent(&file->Lock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    KeInitializeSpinLock(&file->IrpListLock);
    InitializeListHead(&file->IrpList);
    // An empty remainder leaves FileName with a null Buffer. UNICODE_STRING lengths are USHORT
    // byte counts, so 0xFFFE is the largest even size: 32767 characters (65534 bytes) fits, while
    // 32768 characters (65536 bytes) fails with STATUS_OBJECT_NAME_INVALID without allocating.
    if (!remainder.empty()) {
        size_t bytes = remainder.size() * sizeof(WCHAR);
        auto buffer = bytes <= 0xFFFE
                          ? static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kFileNameTag))
                          : nullptr;
        if (buffer == nullptr) {
            status = bytes <= 0xFFFE ? STATUS_INSUFFICIENT_RESOURCES : STATUS_OBJECT_NAME_INVALID;
        } else {
            // Each char16_t is copied to a WCHAR with no terminating null, so Length and
            // MaximumLength are equal.
            for (size_t i = 0; i < remainder.size(); ++i) {
                buffer[i] = WCHAR(remainder[i]);
            }
            file->FileName.Buffer = buffer;
            file->FileName.Length = file->FileName.MaximumLength = USHORT(bytes);
        }
    }

    // The create goes to the top of the attached stack and is sized by its StackSize. If an
    // earlier step failed, no IRP is allocated and the earlier status is kept.
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    PIRP irp = NT_SUCCESS(status) ? IopAllocateIrp(top->StackSize) : nullptr;
    if (irp == nullptr) {
        if (NT_SUCCESS(status)) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    } else {
        // The security context lives on this stack frame and stays valid only while IopCallAndWait
        // blocks.
        IO_SECURITY_CONTEXT security{nullptr, nullptr, desiredAccess, createOptions};
        irp->RequestorMode = requestorMode;
        irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        irp->Tail.Overlay.Thread = PsGetCurrentThread();
        irp->Tail.Overlay.OriginalFileObject = file;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_CREATE;
        stack->FileObject = file;
        stack->Parameters.Create.SecurityContext = &security;
        // Disposition goes in the high 8 bits and the options in the low 24: FILE_OPEN (1) with
        // FILE_NON_DIRECTORY_FILE (0x40) gives 0x01000040.
        stack->Parameters.Create.Options = (disposition << 24) | (createOptions & 0x00FFFFFF);
        stack->Parameters.Create.FileAttributes = 0;
        stack->Parameters.Create.ShareAccess = USHORT(shareAccess);
        IoRequestHolder request;
        request->requestor = &Sim::CurrentProcess();
        request.AttachTo(irp);
        status = IopCallAndWait(top, irp, request.Get(), where);
    }
    if (!NT_SUCCESS(status)) {
        // The driver never saw an open: neither CLEANUP nor CLOSE goes to it.
        file->DeviceObject = nullptr;
        // Clearing DeviceObject first also stops DeleteFileObject, run by the dereference below,
        // from releasing the device a second time.
        IopReleaseDeviceForFile(device);
        ObDereferenceObject(file);
        return status;
    }
    *fileObject = file;
    return status;
}

} // namespace

NTSTATUS IopCreateFile(const std::u16string& path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                       ULONG disposition, ULONG createOptions, KPROCESSOR_MODE requestorMode,
                       PFILE_OBJECT* fileObject)
{
    const std::source_location where = std::source_location::current();
    // The open must run at PASSIVE_LEVEL, and *fileObject stays null on every failure.
    IopRequirePassiveLevel("opening a device", where);
    *fileObject = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::u16string remainder;
    NTSTATUS status = ReferenceDeviceByPath(path, &device, &remainder);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateFileOnDevice(device, remainder, nullptr, desiredAccess, shareAccess, disposition,
                              createOptions, requestorMode, fileObject, where);
}

NTSTATUS IopCreateRelatedFile(PFILE_OBJECT related, const std::u16string& name, ACCESS_MASK desiredAccess,
                              ULONG createOptions, KPROCESSOR_MODE requestorMode, PFILE_OBJECT* fileObject)
{
    const std::source_location where = std::source_location::current();
    IopRequirePassiveLevel("opening a file relative to another", where);
    *fileObject = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = ReferenceDeviceOfFile(related, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Related opens always use FILE_OPEN with no sharing.
    return CreateFileOnDevice(device, name, related, desiredAccess, 0, FILE_OPEN, createOptions,
                              requestorMode, fileObject, where);
}

NTSTATUS IoCreateRelatedFileForUser(HANDLE root, const std::u16string& name, ACCESS_MASK desiredAccess,
                                    ULONG createOptions, PHANDLE handle)
{
    PVOID object = nullptr;
    // The handle must name a file object and is checked as a user-mode reference. That reference
    // is dropped once the create returns, because the new file holds its own.
    NTSTATUS status = ObReferenceObjectByHandle(root, 0, fileObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto related = static_cast<PFILE_OBJECT>(object);
    PFILE_OBJECT file = nullptr;
    status = IopCreateRelatedFile(related, name, desiredAccess, createOptions, UserMode, &file);
    ObDereferenceObject(related);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // If the handle cannot be inserted, no handle close will ever send CLEANUP, so it is sent
    // here. The dereference then drops the creation reference, which on failure deletes the file
    // and sends CLOSE.
    file->Flags |= FO_HANDLE_CREATED;
    NTSTATUS inserted = InsertHandle(file, desiredAccess, false, handle);
    if (!NT_SUCCESS(inserted)) {
        IopCleanupFile(file);
        status = inserted;
    }
    ObDereferenceObject(file);
    return status;
}

NTSTATUS IoCreateFileForUser(const std::u16string& path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                             ULONG disposition, ULONG createOptions, PHANDLE handle)
{
    PFILE_OBJECT file = nullptr;
    NTSTATUS status =
        IopCreateFile(path, desiredAccess, shareAccess, disposition, createOptions, UserMode, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Same handle handling as IoCreateRelatedFileForUser: CLEANUP is sent explicitly if insertion
    // fails, and the creation reference is always dropped.
    file->Flags |= FO_HANDLE_CREATED;
    NTSTATUS inserted = InsertHandle(file, desiredAccess, false, handle);
    if (!NT_SUCCESS(inserted)) {
        IopCleanupFile(file);
        status = inserted;
    }
    ObDereferenceObject(file);
    return status;
}

} // namespace Platform

using namespace Platform;

// Exports the address of the type variable, so readers see the type that static initialization
// registered.
POBJECT_TYPE* IoFileObjectType = &fileObjectType;

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject,
                                  const std::source_location& where)
{
    CheckIrql("IoGetDeviceObjectPointer", where);
    // An odd byte length cannot hold whole WCHARs and is rejected before conversion.
    if (ObjectName == nullptr || ObjectName->Length % sizeof(WCHAR) != 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    PFILE_OBJECT file = nullptr;
    // Kernel-mode open of an existing non-directory file, with no sharing.
    NTSTATUS status = IopCreateFile(IopString(ObjectName), DesiredAccess, 0, FILE_OPEN,
                                    FILE_NON_DIRECTORY_FILE, KernelMode, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Windows opens a handle and closes it again at once: the driver sees the CLEANUP now and
    // the CLOSE when the caller drops the file object.
    IopCleanupFile(file);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}
