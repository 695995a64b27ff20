// Port class's own state of a port class device, kept in its part of the device extension, and
// the helpers its sources share.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"
#include "Platform/PortCls/PortCls.h"

#include <new>
#include <source_location>
#include <string>
#include <utility>

namespace Platform::PortCls {

enum class PnpState : ULONG
{
    Added,           // created by PcAddAdapterDevice, not started
    Started,         // the adapter's start routine succeeded
    StopPending,     // a query-stop succeeded
    RemovePending,   // a query-remove succeeded
    Stopped,         // stopped; the adapter's objects are released
    SurpriseRemoved, // gone; the adapter's objects are released, opens are refused
    Removed,         // detached and deleted
};

// Port class's part of the device extension. Its first ULONG_PTR holds the signature; the
// context starts at the ninth, so that elements 4 to 7 stay free for the adapter as port class
// documents.
struct DeviceContext
{
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT physical;
    PDEVICE_OBJECT lower;
    PCPFNSTARTDEVICE start;
    ULONG maxObjects;
    PnpState state;
    PADAPTERPOWERMANAGEMENT power; // referenced, from PcRegisterAdapterPowerManagement
    KSPIN_LOCK powerLock;          // guards `power`: power requests race the stop and removal
    DEVICE_POWER_STATE devicePower;
    SYSTEM_POWER_STATE systemPower;
    volatile LONG opens;               // creates of the device itself, less their closes
    struct SubdeviceTable* subdevices; // pool, from the first registration
};

constexpr ULONG_PTR kSignature = 0x76446350; // "PcDv"
constexpr SIZE_T kContextOffset = 8 * sizeof(ULONG_PTR);
static_assert(kContextOffset + sizeof(DeviceContext) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// The context of a port class device, or NULL (reported) for any other device.
DeviceContext* ContextOf(PDEVICE_OBJECT device, const char* routine, const std::source_location& where);

// Passes the request below the port class device and waits for it to come back; the request
// stays with the caller. Answers its final status.
NTSTATUS ForwardAndWait(DeviceContext* context, PIRP irp);
// Passes the request below without waiting (the caller gives the request up).
NTSTATUS PassDown(DeviceContext* context, PIRP irp);
NTSTATUS Complete(PIRP irp, NTSTATUS status);

// Releases what port class holds of the adapter (its power management interface).
void ReleaseAdapterObjects(DeviceContext* context);
// The adapter's power management interface with a reference of the caller's, or NULL once it
// was released: a power request in progress keeps the adapter until it is done with it, as
// port class's own hold on the device keeps a removal waiting on Windows.
PADAPTERPOWERMANAGEMENT ReferencePower(DeviceContext* context);

NTSTATUS DispatchPnp(DeviceContext* context, PIRP irp);

// Pool tags of port class's own objects.
constexpr ULONG kPortTag = 0x74506350;  // "PcPt"
constexpr ULONG kPinTag = 0x6e506350;   // "PcPn"
constexpr ULONG kFileTag = 0x6c466350;  // "PcFl"
constexpr ULONG kTableTag = 0x62546350; // "PcTb"

// Constructs a port class object in non-paged pool (zeroed first); nullptr without pool.
template <class T, class... Args> T* NewInPool(ULONG tag, Args&&... args)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), tag);
    if (memory == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(memory, sizeof(T));
    return ::new (memory) T(std::forward<Args>(args)...);
}

// ---- Subdevices --------------------------------------------------------------------------

// What port class keeps of a file of a subdevice (FILE_OBJECT.FsContext): the filter or one of
// its pins, and the port that serves it (referenced).
struct SubdeviceFile;

// The port side of a registered subdevice (queried from a port with IID_ISubdevicePort): the
// creates of its filter and pins and the requests of their files.
class ISubdevicePort : public IUnknown
{
public:
    // A create of the filter (the file name is the subdevice's reference string).
    virtual NTSTATUS CreateFilter(PIRP irp, PFILE_OBJECT file) = 0;
    // A create whose related file is one of the port's filters (a pin create).
    virtual NTSTATUS CreatePin(PIRP irp, PFILE_OBJECT file, SubdeviceFile* filter) = 0;
    // Device controls, cleanup and close of the port's files.
    virtual NTSTATUS FileRequest(PIRP irp, SubdeviceFile* file) = 0;
    // The subdevice is unregistered or its device stops: the port lets its miniport and service
    // groups go; open files keep the port until they close.
    virtual void ReleaseChildren() = 0;
    // The categories its device interfaces are registered under.
    virtual ULONG Categories(const GUID* const** categories) = 0;
};
extern const GUID IID_ISubdevicePort;

struct SubdeviceFile
{
    ULONG signature; // kFileSignature
    ULONG kind;      // kFilterFile or kPinFile
    ISubdevicePort* port;
    PVOID object; // the port's pin (pin files)
};
constexpr ULONG kFileSignature = 0x46536350; // "PcSF"
constexpr ULONG kFilterFile = 1;
constexpr ULONG kPinFile = 2;

// The port class file of a request, or NULL for the device's own files.
SubdeviceFile* SubdeviceFileOf(PFILE_OBJECT file);

// Port class's handling of creates with a name, and of its subdevices' files.
NTSTATUS DispatchSubdeviceCreate(DeviceContext* context, PIRP irp);
NTSTATUS DispatchSubdeviceFile(DeviceContext* context, PIRP irp, SubdeviceFile* file);
// Unregisters one subdevice (the port), or every one (port NULL) at a stop or removal.
NTSTATUS UnregisterSubdevices(DeviceContext* context, PUNKNOWN port);

// A new MIDI port and a new WaveCyclic port (PcNewPort).
NTSTATUS NewPortMidi(PPORT* port);
NTSTATUS NewPortWaveCyclic(PPORT* port);
// The WaveCyclic port's DMA channel over a pool buffer of at most maximumLength bytes.
NTSTATUS NewDmaChannel(PDMACHANNEL* channel, PUNKNOWN outer, ULONG maximumLength);
// The physical connection registered from the pin of the subdevice (its IUnknown), if any:
// the other subdevice's reference string and pin. Answers whether there is one.
bool FindPhysicalConnection(DeviceContext* context, PUNKNOWN identity, ULONG pin, std::u16string* toName,
                            ULONG* toPin);
NTSTATUS DispatchPower(DeviceContext* context, PIRP irp);

} // namespace Platform::PortCls
