// The simulated USB host controller: a root port per plugged device, the bus's 1 ms frames and
// 125 us microframes from the virtual clock, and each device's physical device object, which
// answers the internal USB requests (URBs, port status, controller name) and the USBDI bus
// interface. Transfers move data when the clock passes their (micro)frames and complete at
// DISPATCH_LEVEL from a DPC queued at the bus time of their last packet.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Usb/DeviceModel.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Sim::Usb {

// Faults a test sets on an endpoint; each applies to the endpoint's next `transfers` transfers.
enum class FaultKind
{
    None,
    // Every packet fails (transaction error): the transfer fails.
    TransferError,
    // The endpoint stalls: this transfer and every later one fail until the pipe is reset.
    Stall,
    // The device sends `value` bytes per packet (isochronous) or per transfer (bulk, interrupt).
    ShortPacket,
    // The device sends more than the packet's room: the packet fails with a data overrun.
    OversizedPacket,
    // The transfer completes `value` microseconds after its last packet. On the default pipe
    // (address 0) it holds select-interface requests: the setting changes at once and the request
    // completes `value` microseconds later, as a control transfer on a real bus takes its time.
    LateCompletion,
    // The controller refuses the transfer at its submission: the request fails before
    // IoCallDriver returns, on the submitting thread.
    Refused,
};

struct Fault
{
    FaultKind kind = FaultKind::None;
    ULONG transfers = 1;
    ULONG value = 0;
    // Isochronous: the transfer is handled at once (its packets as the kind says, None: good) and
    // completes from a DPC on another processor while the sender is still inside IoCallDriver,
    // which returns STATUS_PENDING once the transfer's completion routine has returned (or after
    // a bounded wait, see EarlyCompletionCounts).
    bool early = false;
};

// What the port's early isochronous completions did, by their sender: a thread, or a DPC (a
// transfer sent from a completion). `...Inside`: the completion routine had returned before the
// sender's IoCallDriver did. `heldBySender`: it had not, because the processor of the completion
// spun on a spin lock the sender held (it then completes once the sender has returned).
struct EarlyCompletionCounts
{
    ULONG fromThreads = 0;
    ULONG fromThreadsInside = 0;
    ULONG fromDpcs = 0;
    ULONG fromDpcsInside = 0;
    ULONG heldBySender = 0;
};

// A test hook: what IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME answers on one port instead of the
// controller's name.
struct ControllerNameReply
{
    NTSTATUS status = STATUS_SUCCESS;
    // The length the reply's first 32-bit value reports; the name bytes follow (cut to the room).
    ULONG reportedBytes = 0;
    std::vector<UCHAR> nameBytes;
    // Completes the request this long after it arrived (virtual time, from a DPC); 0: at once.
    ULONG delayMs = 0;
};

struct PortOptions
{
    // The driver key that IoOpenDeviceRegistryKey gives the device (a registry path); empty: none.
    std::string driverKeyPath;
};

// The most controller-name requests held at once, on one port and over the whole controller.
struct NameRequestConcurrency
{
    LONG portMax;
    LONG controllerMax;
};

struct Port;
struct Bus;

class HostController
{
public:
    // `name`: what IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME answers for every device on this
    // controller; `frameOffset`: the frame number at boot (controllers count independently).
    explicit HostController(std::u16string name = u"\\Device\\USBFDO-0", ULONG frameOffset = 0);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Connects the device on a new root port and creates its physical device object.
    Port& Plug(DeviceModel& device, const PortOptions& options = {});
    // The device vanishes: the port reports no connection, transfers in flight fail (from the
    // port's DPC) and new ones fail at once. The physical device object stays until Remove.
    void Unplug(Port& port);
    // Deletes the port's physical device object (every driver detached from it).
    void Remove(Port& port);

    static PDEVICE_OBJECT Pdo(const Port& port);
    static bool Connected(const Port& port);

    // The current 32-bit bus frame number (1 ms frames) and the microframe since boot.
    ULONG FrameNumber() const;
    uint64_t Microframe() const;
    const std::u16string& Name() const;

    void InjectFault(Port& port, UCHAR endpointAddress, const Fault& fault);
    // The device has data for a waiting bulk or interrupt IN transfer: it is served at the next
    // microframe.
    void Poke(Port& port);
    // Transfers queued or in progress on the port's pipes.
    size_t TransfersInFlight(Port& port) const;
    static EarlyCompletionCounts EarlyCompletions(const Port& port);

    // Replaces the controller's name reply on this port (a test hook); empty: the controller's
    // name again. Set it while no name request is held on the port.
    void SetControllerNameReply(Port& port, const std::optional<ControllerNameReply>& reply);
    static NameRequestConcurrency ControllerNameConcurrency(const Port& port);
    // Forgets the most requests seen at once (on every port and over the controller).
    void ResetControllerNameConcurrency();

private:
    std::unique_ptr<Bus> bus_;
};

} // namespace Sim::Usb
