// The test driver's dispatch routines and the fixture that loads it.
#include "Tests/Platform/IoTestDriver.h"
#include "Platform/Nt/IoHost.h"

#include "Platform/Nt/WideString.h"

#include <cstring>

namespace IoTest {

namespace {

// Lives in the control device's extension; both DPCs run TimerDpc with the extension as context,
// and `lock` guards `pending`, `pendingAnswer` and `userEvent` between dispatch and those DPCs.
struct ControlExtension
{
    KTIMER timer;
    KDPC dpc;
    KDPC signalDpc;
    KSPIN_LOCK lock;
    PIRP pending;
    AnswerRequest pendingAnswer;
    // A referenced event from IOCTL_TEST_SIGNAL; TimerDpc or DriverUnload drops the reference.
    PKEVENT userEvent;
};

// Shared with the tests through State(); its own mutex guards the fields that dispatch routines
// and tests touch from different threads.
DriverState state;
PDEVICE_OBJECT controlDevice = nullptr;

ControlExtension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<ControlExtension*>(device->DeviceExtension);
}

// The whole output length is filled with `fill`, whatever `information` says: with an output of
// 16, fill 0x33 and information 3, all 16 system-buffer bytes are 0x33 and Information is 3.
void Answer(PIRP irp, const AnswerRequest& answer)
{
    ULONG outputLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    std::memset(irp->AssociatedIrp.SystemBuffer, int(answer.fill), outputLength);
    irp->IoStatus.Status = NTSTATUS(answer.status);
    irp->IoStatus.Information = answer.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Ends what a request left for later: completes a pended request, sets a referenced user event.
void TimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    // The request and event are taken and cleared under the lock, then completed and signalled
    // after releasing it, so IoCompleteRequest never runs holding the spin lock and a later DPC
    // finds nothing left.
    auto extension = static_cast<ControlExtension*>(context);
    KeAcquireSpinLockAtDpcLevel(&extension->lock);
    PIRP irp = extension->pending;
    AnswerRequest answer = extension->pendingAnswer;
    PKEVENT event = extension->userEvent;
    extension->pending = nullptr;
    extension->userEvent = nullptr;
    KeReleaseSpinLockFromDpcLevel(&extension->lock);
    if (irp != nullptr) {
        Answer(irp, answer);
    }
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(event);
    }
}

void StartTimer(ControlExtension* extension, ULONG delayMs)
{
    LARGE_INTEGER due;
    // Negative means a relative due time in 100 ns units, 10000 per millisecond: 5 ms becomes
    // -50000.
    due.QuadPart = -LONGLONG(delayMs) * 10000;
    KeSetTimer(&extension->timer, due, &extension->dpc);
}

// Returns the status it completed with so a dispatch routine can return it without reading the IRP
// after completion.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    state.Record('C', stack->FileObject, device);
    {
        std::lock_guard<std::mutex> lock(state.lock);
        const UNICODE_STRING& name = stack->FileObject->FileName;
        // Length counts bytes, not characters, and the name need not be terminated, so it is
        // copied by length.
        state.lastFileName.assign(name.Buffer, name.Buffer + name.Length / sizeof(WCHAR));
    }
    // Tests set `createStatus` to make opens fail.
    return Complete(irp, state.createStatus, 0);
}

NTSTATUS DispatchCleanupClose(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // One routine serves both: 'U' records a cleanup, 'X' a close.
    state.Record(stack->MajorFunction == IRP_MJ_CLEANUP ? 'U' : 'X', stack->FileObject, device);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT device, PIRP irp)
{
    state.Record('S', nullptr, device);
    return Complete(irp, STATUS_SUCCESS, 0);
}

// Maps the user range named by `request` through an MDL, probed with the requester's mode for
// write access, writes 0x5A to its first and last byte, then unlocks and frees the MDL; a probe
// exception frees the MDL and becomes the status.
NTSTATUS LockUserBuffer(PIRP irp, const UserBufferRequest& request)
{
    PVOID address = reinterpret_cast<PVOID>(request.value);
    PMDL mdl = IoAllocateMdl(address, request.bytes, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    __try {
        MmProbeAndLockPages(mdl, irp->RequestorMode, IoWriteAccess);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        IoFreeMdl(mdl);
        return GetExceptionCode();
    }
    auto system =
        static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
    // A zero length skips both writes; without this check `bytes - 1` would wrap to the largest
    // ULONG.
    if (system != nullptr && request.bytes != 0) {
        system[0] = 0x5A;
        system[request.bytes - 1] = 0x5A;
    }
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return system != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ControlExtension* extension = ExtensionOf(device);
    state.Record('D', stack->FileObject, device);
    {
        std::lock_guard<std::mutex> lock(state.lock);
        state.lastRequestorMode = irp->RequestorMode;
    }

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_ANSWER:
    case IOCTL_TEST_WRITE_ONLY: {
        // A short input is answered STATUS_BUFFER_TOO_SMALL before any of it is read.
        if (inputLength < sizeof(AnswerRequest)) {
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        AnswerRequest answer;
        std::memcpy(&answer, buffer, sizeof(answer));
        Answer(irp, answer);
        // Returns from the local copy: after Answer completes the IRP, the IRP and its system
        // buffer may already be freed.
        return NTSTATUS(answer.status);
    }
    case IOCTL_TEST_PEND: {
        if (inputLength < sizeof(AnswerRequest)) {
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        KIRQL irql;
        // The answer, the IRP and the timer are set while the spin lock is held, and the IRP is
        // marked pending before the DPC can take it, so TimerDpc never completes an unmarked IRP
        // or reads a half-written answer.
        KeAcquireSpinLock(&extension->lock, &irql);
        std::memcpy(&extension->pendingAnswer, buffer, sizeof(AnswerRequest));
        extension->pending = irp;
        IoMarkIrpPending(irp);
        StartTimer(extension, extension->pendingAnswer.delayMs);
        KeReleaseSpinLock(&extension->lock, irql);
        return STATUS_PENDING;
    }
    case IOCTL_TEST_NEITHER: {
        // A value in, twice the value out; without buffers the request answers STATUS_WAIT_1.
        auto input = static_cast<ULONG*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
        auto output = static_cast<ULONG*>(irp->UserBuffer);
        if (input == nullptr && output == nullptr) {
            return Complete(irp, STATUS_WAIT_1, 0);
        }
        NTSTATUS status = STATUS_SUCCESS;
        __try {
            ProbeForRead(input, sizeof(ULONG), alignof(ULONG));
            ProbeForWrite(output, sizeof(ULONG), alignof(ULONG));
            *output = *input * 2;
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        // Information counts the one ULONG written only on success; an exception from a probe or
        // an access gives 0.
        return Complete(irp, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
    }
    case IOCTL_TEST_OUT_DIRECT: {
        // Direct output: the caller's pages come described by MdlAddress, and all
        // MmGetMdlByteCount bytes of them are filled with 0x3C.
        auto output = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        if (output == nullptr) {
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        std::memset(output, 0x3C, MmGetMdlByteCount(irp->MdlAddress));
        return Complete(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
    }
    case IOCTL_TEST_SIGNAL: {
        UserBufferRequest request;
        std::memcpy(&request, buffer, sizeof(request));
        PVOID event = nullptr;
        // The handle is resolved with the requester's mode and must name an event; on success the
        // reference is kept in the extension until a DPC sets the event or unload drops it.
        NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(request.value), SYNCHRONIZE,
                                                    *ExEventObjectType, irp->RequestorMode, &event, nullptr);
        if (NT_SUCCESS(status)) {
            KIRQL irql;
            KeAcquireSpinLock(&extension->lock, &irql);
            extension->userEvent = static_cast<PKEVENT>(event);
            if (request.delayMs == 0) {
                // A delay of zero queues the signal DPC at once instead of using the timer.
                KeInsertQueueDpc(&extension->signalDpc, nullptr, nullptr);
            } else {
                StartTimer(extension, request.delayMs);
            }
            KeReleaseSpinLock(&extension->lock, irql);
        }
        return Complete(irp, status, 0);
    }
    case IOCTL_TEST_IS32BIT:
        if (outputLength < sizeof(ULONG)) {
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        *static_cast<ULONG*>(buffer) = IoIs32bitProcess(irp);
        return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_TEST_LOCK_USER: {
        UserBufferRequest request;
        std::memcpy(&request, buffer, sizeof(request));
        return Complete(irp, LockUserBuffer(irp, request), 0);
    }
    case IOCTL_TEST_PROBE_READ: {
        // The request is read and answered in place in the system buffer: the first byte at
        // `value` comes back in `delayMs`, and Information is the request's size even when the
        // read faulted.
        auto request = static_cast<UserBufferRequest*>(buffer);
        auto address = reinterpret_cast<const UCHAR*>(request->value);
        NTSTATUS status = STATUS_SUCCESS;
        __try {
            if (irp->RequestorMode == UserMode) {
                // Only a user-mode requester's address is probed; a kernel-mode one is read
                // directly.
                ProbeForRead(address, request->bytes, 1);
            }
            request->delayMs = request->bytes != 0 ? address[0] : 0;
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        return Complete(irp, status, sizeof(UserBufferRequest));
    }
    case IOCTL_TEST_LAZY:
        // Claims the whole output was written without writing any of it, so the caller sees what
        // the system buffer held.
        return Complete(irp, STATUS_SUCCESS, outputLength);
    case IOCTL_TEST_FORGET: {
        // A broken driver: answers success and keeps the request.
        std::lock_guard<std::mutex> lock(state.lock);
        // Kept for the test, which completes it later itself.
        state.forgotten = irp;
        return STATUS_SUCCESS;
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void DriverUnload(PDRIVER_OBJECT)
{
    bool deleteDevice;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        state.unloads++;
        // `deviceDeleted` makes the deletion happen once even if unload runs again.
        deleteDevice = !state.deviceDeleted && controlDevice != nullptr;
        state.deviceDeleted = true;
    }
    if (deleteDevice) {
        ControlExtension* extension = ExtensionOf(controlDevice);
        // The timer is cancelled and queued DPCs flushed before the extension is read, so no DPC
        // runs against a deleted device.
        KeCancelTimer(&extension->timer);
        KeFlushQueuedDpcs();
        if (extension->userEvent != nullptr) {
            ObDereferenceObject(extension->userEvent);
        }
        UNICODE_STRING link = Name(L"\\DosDevices\\IoTest0");
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(controlDevice);
    }
}

} // namespace

void DriverState::Reset()
{
    std::lock_guard<std::mutex> guard(lock);
    events.clear();
    files.clear();
    devices.clear();
    registryPath.clear();
    lastFileName.clear();
    lastRequestorMode = KernelMode;
    createStatus = STATUS_SUCCESS;
    forgotten = nullptr;
    extensionWasZero = false;
    deviceDeleted = false;
    unloads = 0;
}

// The three vectors grow together under one lock, so index i in each describes the same event.
void DriverState::Record(char event, PFILE_OBJECT file, PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
    files.push_back(file);
    devices.push_back(device);
}

std::string DriverState::Events()
{
    std::lock_guard<std::mutex> guard(lock);
    // A copy, taken under the lock, so the caller can read it while dispatch routines keep
    // recording.
    return events;
}

DriverState& State()
{
    return state;
}

PDEVICE_OBJECT ControlDevice()
{
    return controlDevice;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    // The length is in bytes, so it is halved for the character count.
    state.registryPath.assign(registryPath->Buffer,
                              registryPath->Buffer + registryPath->Length / sizeof(WCHAR));
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    driver->DriverUnload = DriverUnload;

    UNICODE_STRING name = Name(L"\\Device\\IoTest0");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(ControlExtension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ControlExtension* extension = ExtensionOf(device);
    std::vector<UCHAR> zero(sizeof(ControlExtension), 0);
    // Checked before the initializations below write into the extension.
    state.extensionWasZero = std::memcmp(extension, zero.data(), zero.size()) == 0;
    KeInitializeTimer(&extension->timer);
    KeInitializeDpc(&extension->dpc, TimerDpc, extension);
    KeInitializeDpc(&extension->signalDpc, TimerDpc, extension);
    KeInitializeSpinLock(&extension->lock);
    // This flag governs read and write requests; device-control requests take their buffering
    // method from the control code.
    device->Flags |= DO_BUFFERED_IO;

    UNICODE_STRING link = Name(L"\\DosDevices\\IoTest0");
    status = IoCreateUnprotectedSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // A failed link deletes the device so that `controlDevice` stays null.
        IoDeleteDevice(device);
        return status;
    }
    controlDevice = device;
    // The guard is held until return, covering the reset of `deviceDeleted`.
    std::lock_guard<std::mutex> lock(state.lock);
    state.deviceDeleted = false;
    return STATUS_SUCCESS;
}

UNICODE_STRING Name(const wchar_t* text)
{
    // RtlInitUnicodeString points the result at `text` without copying, so `text` must outlive the
    // result; string literals do.
    UNICODE_STRING result;
    RtlInitUnicodeString(&result, text);
    return result;
}

std::u16string Text(const wchar_t* text)
{
    return Platform::WideToU16(text);
}

DriverFixture::DriverFixture()
{
    // State and the device pointer are reset before loading, so each test starts from empty
    // records.
    state.Reset();
    controlDevice = nullptr;
    EXPECT_EQ(Platform::LoadDriver(L"IoTest", DriverEntry, &driver), STATUS_SUCCESS);
}

DriverFixture::~DriverFixture()
{
    // A failed load leaves nothing to unload.
    if (driver != nullptr) {
        Platform::UnloadDriver(driver);
    }
}

HANDLE DriverFixture::Open(const wchar_t* path)
{
    // Share mode 0 opens the device exclusively.
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL DriverFixture::Send(HANDLE device, DWORD code, void* buffer, DWORD bytes, DWORD* returned)
{
    // One buffer serves as input and output, with the same length for both.
    return DeviceIoControl(device, code, buffer, bytes, buffer, bytes, returned, nullptr);
}

} // namespace IoTest
