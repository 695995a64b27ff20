// The host controller's own records: ports, pipes and transfers, shared by its sources. All of
// it is guarded by the kernel's lock (the controller is part of the machine's hardware).
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Usb/HostController.h"

#include <deque>
#include <list>
#include <map>
#include <mutex>

namespace Sim::Usb {

constexpr uint64_t kMicroframeTime = 1250; // 125 us in 100 ns units
constexpr uint64_t kFrameTime = 10000;     // 1 ms
constexpr uint64_t kNever = UINT64_MAX;

struct Pipe;

struct Transfer
{
    PIRP irp = nullptr;
    PURB urb = nullptr;
    Pipe* pipe = nullptr;
    bool isochronous = false;
    // Isochronous: the first bus interval and the packet count; packets handled so far.
    uint64_t start = 0;
    ULONG packets = 0;
    ULONG done = 0;
    std::vector<ULONG> lengths;
    std::vector<USBD_STATUS> statuses;
    // Bulk and interrupt: when the device is asked (kNever: waits for Poke), and the answer.
    uint64_t serviceAt = 0;
    bool served = false;
    ULONG moved = 0;
    // When the transfer completes once every packet is handled; kNever until then.
    uint64_t completeAt = kNever;
    USBD_STATUS result = USBD_STATUS_SUCCESS;
    NTSTATUS ioStatus = STATUS_SUCCESS;
    // Ended as a whole (unplug, reselection): result and ioStatus hold, packets untouched.
    bool forced = false;
    Fault fault;
};

struct Pipe
{
    Port* port = nullptr;
    UCHAR interfaceNumber = 0;
    USB_ENDPOINT_DESCRIPTOR endpoint = {};
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    std::deque<Transfer*> queue;
    // Isochronous: the interval after the last scheduled packet (ASAP chaining).
    uint64_t nextInterval = 0;
    bool chained = false;
    bool halted = false;
    bool retired = false;
};

struct PdoExtension
{
    Port* port;
};

struct Port
{
    Bus* bus = nullptr;
    DeviceModel* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool connected = true;
    bool highSpeed = true;
    // The configuration handle while configured (points at this port), else null.
    bool configured = false;
    std::list<Pipe> pipes;
    // Pipes of earlier selections stay allocated, so a stale handle is never reused.
    std::list<Pipe> retired;
    // Transfers of retired pipes, ended as a whole and completed by the port's DPC.
    std::deque<Transfer*> aborted;
    // The configuration descriptor of the selected configuration.
    std::vector<UCHAR> configuration;
    std::map<UCHAR, Fault> faults;
    // The controller-name reply override and the requests it holds.
    std::optional<ControllerNameReply> nameReply;
    volatile LONG nameInFlight = 0;
    volatile LONG nameMaxInFlight = 0;
    // The early completions (guarded by the kernel's lock).
    EarlyCompletionCounts early;
    KDPC dpc;
    uint64_t interruptAt = kNever;
    LONG busInterfaceReferences = 0;
};

struct Bus
{
    std::u16string name;
    ULONG frameOffset = 0;
    PDRIVER_OBJECT driver = nullptr;
    std::list<Port> ports;
    uint64_t timeHook = 0;
    volatile LONG nameInFlight = 0;
    volatile LONG nameMaxInFlight = 0;
};

// One bus interval of the port's speed.
inline uint64_t IntervalTime(const Port& port)
{
    return port.highSpeed ? kMicroframeTime : kFrameTime;
}

// The system address of a transfer's data: the buffer, or the system mapping of its MDL. An MDL
// not mapped into system space gives null (the controller does not map it itself).
inline PUCHAR TransferData(PVOID buffer, PMDL mdl)
{
    if (buffer != nullptr) {
        return static_cast<PUCHAR>(buffer);
    }
    if (mdl != nullptr && (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        return static_cast<PUCHAR>(mdl->MappedSystemVa);
    }
    return nullptr;
}

// ---- LateControl.cpp ----
// With a late completion set on the port's default pipe (address 0, kernel lock held): how long a
// control request taken now is held (100 ns units), or 0; counts one of the fault's transfers.
uint64_t TakeControlDelay(Port& port);
// Completes the control request with the status `lateBy` from now, from a DPC (kernel lock not
// held); answers STATUS_PENDING.
NTSTATUS CompleteControlLater(PIRP irp, USBD_STATUS status, uint64_t lateBy);
// Completes a transfer handled at once (results written, marked pending) from a DPC on another
// processor, holding the caller until the completion routine has returned or a bound has passed
// (kernel lock not held); counts it in the port's records; answers STATUS_PENDING.
NTSTATUS CompleteEarly(Port& port, PIRP irp);

// ---- HostControllerTransfers.cpp (kernel lock held unless said) ----
// Queues a bulk, interrupt or isochronous transfer and marks the IRP pending: answers
// USBD_STATUS_PENDING, USBD_STATUS_CANCELED (marked pending, cancelled already: the caller
// completes it) or another status to fail it at once (not marked pending). An isochronous
// transfer with an early fault is handled at once and not queued: `*early` set, the caller
// completes it with CompleteEarly.
USBD_STATUS QueueTransfer(Port& port, Pipe& pipe, PIRP irp, PURB urb, uint64_t now, bool* early);
// Handles every packet whose bus time has come and sets the completion times.
void Advance(Port& port, uint64_t now);
// Arms the port's interrupt for its earliest completion.
void ArmInterrupt(Port& port);
// Ends every transfer of the pipe with the status (completed from the port's DPC).
void FailPipe(Pipe& pipe, USBD_STATUS result, NTSTATUS ioStatus, uint64_t now);
// Retires the pipes of one interface (every interface: -1); their transfers end as a whole.
void RetirePipes(Port& port, int interfaceNumber, USBD_STATUS result, NTSTATUS ioStatus, uint64_t now);
void PortDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
void CancelTransfer(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS StatusForUsbd(USBD_STATUS status);

} // namespace Sim::Usb
