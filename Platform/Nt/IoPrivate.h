// The I/O manager's own shared parts: the request record of the IRPs it builds, the device
// database lock, the per-machine object namespace and the routines that the Win32 file API
// calls (the system services behind CreateFileW and DeviceIoControl). Not for drivers.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Io.h"
#include "Platform/Nt/WideString.h"
#include "Sim/Core/Machine.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace Sim {
class Process;
}

namespace Platform {

// A pool tag that reads as `text` in memory (first character in the lowest byte).
constexpr ULONG IopTag(const char (&text)[5])
{
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

// ---- Requests the I/O manager builds -------------------------------------------------------

// Follows an IRP that the I/O manager built from its creation to its end. IoCompleteRequest
// finishes such an IRP when completion reaches the top: copies a buffered output back, frees
// the system buffer and MDLs, stores the I/O status and sets the event (not for an error status
// of a request that never pended: its requester reads the status IoCallDriver answers), and
// frees the IRP, or leaves that to IoCallDriver while the top dispatch routine has not returned
// to it. The record is shared by the IRP, the waiting requester and a running top dispatch,
// and freed by whichever lets go last.
struct IoRequest
{
    std::atomic<int> references{1};
    KEVENT done; // set when the request has finished, whatever its status
    PKEVENT userEvent = nullptr;
    PIO_STATUS_BLOCK userIosb = nullptr;
    IO_STATUS_BLOCK result{}; // what the requester's I/O status block received, if anything
    std::atomic<bool> finished{false};
    ULONG outputLength = 0; // bound of the buffered copy-back
    Sim::Process* requestor = nullptr;

    std::mutex dispatchLock;    // guards the two members below
    bool inTopDispatch = false; // IoCallDriver has called the top dispatch routine
    PIRP finishedIrp = nullptr; // finished meanwhile: IoCallDriver frees it
};

IoRequest* IopNewRequest(PKEVENT userEvent, PIO_STATUS_BLOCK userIosb);
void IopReleaseRequest(IoRequest* request);

// The requester's hold on its request record.
class IoRequestHolder
{
public:
    IoRequestHolder() : request_(IopNewRequest(nullptr, nullptr)) {}
    ~IoRequestHolder() { IopReleaseRequest(request_); }
    IoRequestHolder(const IoRequestHolder&) = delete;
    IoRequestHolder& operator=(const IoRequestHolder&) = delete;

    IoRequest* operator->() const { return request_; }
    IoRequest* Get() const { return request_; }
    // Gives the IRP its own reference to the record.
    void AttachTo(PIRP irp)
    {
        request_->references.fetch_add(1);
        irp->PlatformRequest = request_;
    }

private:
    IoRequest* request_;
};
// Called by IoCompleteRequest (from the driver's call at `where`) for an IRP with a
// PlatformRequest. A buffered request completed with more Information than its output length
// is a verifier failure; the copy-back stays bounded by the output length.
void IopFinishRequest(PIRP irp, const std::source_location& where);
// Sends an IRP that carries `request` and waits for it when the driver pends; answers the
// status that the caller sees (the dispatch result, or the final status after a wait).
NTSTATUS IopCallAndWait(PDEVICE_OBJECT device, PIRP irp, IoRequest* request,
                        const std::source_location& where);

// An IRP allocated as IoAllocateIrp does (counted and freed by IoFreeIrp).
PIRP IopAllocateIrp(CCHAR stackSize);
// Frees an IRP. Its memory stays in a quarantine of recently freed IRPs for a while, so that a
// driver's late completion of it is reported instead of touching freed memory.
void IopFreeIrp(PIRP irp);
// Whether the IRP is in the quarantine (freed); never reads the IRP.
bool IopIrpWasFreed(PIRP irp);
// Frees an I/O manager IRP's system buffer and MDLs.
void IopReleaseIrpBuffers(PIRP irp);
// Frees an I/O manager IRP with its system buffer and MDLs.
void IopReleaseIrp(PIRP irp);

// Changes the tag of a live pool allocation that carries `fromTag`; false otherwise. Defined by
// the pool (ExPool.cpp); the IRP quarantine uses it so that freed IRPs are not counted as IRPs.
bool PoolRetag(PVOID allocation, ULONG fromTag, ULONG toTag);

// ---- The pending rules of dispatch routines -----------------------------------------------

// IoCallDriver is about to call the dispatch routine of `device` for the IRP's current stack
// location.
void IopDispatchStarts(PIRP irp, PDEVICE_OBJECT device, UCHAR majorFunction);
// The dispatch routine for `location` answered `status`. Answers the report of a broken
// pending rule, or an empty string.
std::string IopDispatchReturned(PIRP irp, CHAR location, NTSTATUS status);
// Completion has left `location` with its final pending mark. Answers a report, or empty.
std::string IopStackLocationCompleted(PIRP irp, CHAR location, bool marked);
// The IRP is freed or reused: its dispatch calls are no longer followed.
void IopForgetDispatches(PIRP irp);

// Reports a call above PASSIVE_LEVEL of a routine that Windows allows only there.
void IopRequirePassiveLevel(const char* routine, const std::source_location& where);

// ---- Device database -----------------------------------------------------------------------

// Guards device stacks, the drivers' device lists, devices' open counts and the namespace. Held
// only for short, non-blocking work; never while calling a driver or dropping a reference.
std::mutex& IopDatabaseLock();

// Host data of a device object (DEVOBJ_EXTENSION.PlatformDeviceData).
struct IoDeviceData
{
    std::u16string name; // namespace key, empty for an unnamed device
    std::u16string deviceKeyPath;
    std::u16string driverKeyPath;
    // What the device's driver last recorded with PoSetPowerState.
    DEVICE_POWER_STATE devicePowerState = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE systemPowerState = PowerSystemUnspecified;
};

IoDeviceData* IopDeviceData(PDEVICE_OBJECT device);
POBJECT_TYPE IopDeviceObjectType();
POBJECT_TYPE IopDriverObjectType();
// Unlinks a device from its driver's list (database lock held).
void IopUnlinkDevice(PDEVICE_OBJECT device);
// Drops an open file's hold on its device: the open count and the reference. The last close of
// a deleted device finishes its deletion.
void IopReleaseDeviceForFile(PDEVICE_OBJECT device);

// ---- Object namespace ----------------------------------------------------------------------

struct IoNameEntry
{
    enum class Kind
    {
        Device,
        SymbolicLink,
        Driver
    } kind;
    PDEVICE_OBJECT device = nullptr;
    std::u16string target; // symbolic links
};

// The machine's object namespace: device names, symbolic links and driver names. Every access
// happens with the database lock held.
class IoNamespace : public Sim::MachineService
{
public:
    explicit IoNamespace(Sim::Machine&) {}

    static IoNamespace& Current();

    // Adds a name; false when it exists.
    bool Insert(const std::u16string& name, const IoNameEntry& entry);
    bool Remove(const std::u16string& name);
    const IoNameEntry* Find(const std::u16string& name) const;
    // Resolves a path through symbolic links to a device; the rest of the path after the
    // device's name goes to *remainder. STATUS_OBJECT_NAME_NOT_FOUND when nothing matches.
    NTSTATUS ResolveDevice(const std::u16string& path, PDEVICE_OBJECT* device,
                           std::u16string* remainder) const;
    ULONG NextAutomaticNameNumber() { return nextAutomaticName_++; }

private:
    std::map<std::u16string, IoNameEntry> names_; // keyed by the upper-cased name
    ULONG nextAutomaticName_ = 1;
};

// Names: "\DosDevices\X" becomes "\??\X"; keys compare without case.
std::u16string IopNormalizeName(const std::u16string& name);
std::u16string IopNameKey(const std::u16string& name);
inline std::u16string IopString(PCUNICODE_STRING string)
{
    return std::u16string(ViewOf(string));
}
inline std::u16string IopString(PCWSTR string)
{
    return WideToU16(string);
}
inline std::string IopNarrow(const std::u16string& string)
{
    return Utf16ToUtf8(string);
}

// ---- File objects and the system services of the Win32 file API ----------------------------

POBJECT_TYPE IopFileObjectType();

// Opens a path of the object namespace ("\??\name", "\Device\name"): creates a file object
// and sends IRP_MJ_CREATE to the top of the device's stack. The file object comes back with
// the caller's reference.
NTSTATUS IopCreateFile(const std::u16string& path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                       ULONG disposition, ULONG createOptions, KPROCESSOR_MODE requestorMode,
                       PFILE_OBJECT* fileObject);
// Opens a file relative to an open one (the root directory of NtCreateFile): the create goes to
// the related file's device with the name as its file name and the related file in
// FILE_OBJECT.RelatedFileObject (referenced while the new file lives).
NTSTATUS IopCreateRelatedFile(PFILE_OBJECT related, const std::u16string& name, ACCESS_MASK desiredAccess,
                              ULONG createOptions, KPROCESSOR_MODE requestorMode, PFILE_OBJECT* fileObject);
// The same for user mode with the root's handle; the new handle goes to the current process.
NTSTATUS IoCreateRelatedFileForUser(HANDLE root, const std::u16string& name, ACCESS_MASK desiredAccess,
                                    ULONG createOptions, PHANDLE handle);
// Sends IRP_MJ_CLEANUP for a file object whose last handle went.
void IopCleanupFile(PFILE_OBJECT fileObject);

// NtCreateFile for user mode: opens the path and enters a handle in the current process.
NTSTATUS IoCreateFileForUser(const std::u16string& path, ACCESS_MASK desiredAccess, ULONG shareAccess,
                             ULONG disposition, ULONG createOptions, PHANDLE handle);
// NtDeviceIoControlFile for user mode on a handle opened for synchronous I/O: builds the
// request from user buffers as the code's method says, sends it in the calling thread and
// waits for its completion. STATUS_INVALID_HANDLE or STATUS_OBJECT_TYPE_MISMATCH for a handle
// that is no file.
NTSTATUS IoDeviceControlForUser(HANDLE handle, ULONG ioControlCode, PVOID inputBuffer, ULONG inputLength,
                                PVOID outputBuffer, ULONG outputLength, PIO_STATUS_BLOCK ioStatus);

} // namespace Platform
