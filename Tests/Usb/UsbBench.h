// The USB tests' fixture: a machine with one host controller and a TALO-STATION plugged in, and
// the requests a client driver would send its physical device object.
#pragma once

#include <thread>

#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Device/TaloStation.h"
#include "Sim/Usb/HostController.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace UsbTest {

constexpr ULONG kTag = 'tsbU';

// One isochronous, bulk or interrupt transfer of the test, with its own IRP, URB and buffer in
// non-paged pool, sent as a driver sends its transfers (completion routine, IRP kept).
struct Transfer
{
    PIRP irp = nullptr;
    PURB urb = nullptr;
    PUCHAR buffer = nullptr;
    ULONG bufferBytes = 0;
    KEVENT done;
    bool completed = false;
    KIRQL completionIrql = PASSIVE_LEVEL;
    uint64_t completedAt = 0;
    NTSTATUS status = STATUS_PENDING;
    // 1 while Send is inside IoCallDriver; whether the completion came then, and on which thread.
    volatile LONG sending = 0;
    bool completedInSend = false;
    std::thread::id completionThread;
    // Called from the completion routine (at DISPATCH_LEVEL) after the fields above are set;
    // answers true when it sent the transfer again (`done` is then left alone).
    bool (*onComplete)(Transfer&, void*) = nullptr;
    void* context = nullptr;
};

class UsbBench : public ::testing::Test
{
public:
    void SetUp() override { Boot(Sim::TaloStationOptions{}); }
    void TearDown() override;
    void Boot(const Sim::TaloStationOptions& options, const Sim::MachineOptions& machineOptions = {});

    PDEVICE_OBJECT Pdo() { return Sim::Usb::HostController::Pdo(*port); }

    // Sends the URB synchronously and answers the final I/O status.
    NTSTATUS Submit(PURB urb);
    // An internal request with Argument1 and Argument2, synchronously.
    NTSTATUS Internal(ULONG code, PVOID argument1, PVOID argument2 = nullptr);
    std::vector<UCHAR> ReadDescriptor(UCHAR type, UCHAR index, ULONG length, NTSTATUS* status = nullptr);
    // Selects the device's configuration (every interface at alternate 0).
    NTSTATUS Configure();
    // Selects the alternate; answers its pipes (empty on failure, with *status set).
    std::vector<USBD_PIPE_INFORMATION> SelectInterface(UCHAR interfaceNumber, UCHAR alternate,
                                                       NTSTATUS* status = nullptr,
                                                       USBD_STATUS* usbd = nullptr);
    // A vendor request to the device; answers the I/O status, *moved the bytes moved.
    NTSTATUS Vendor(bool in, UCHAR request, USHORT value, PUCHAR data, ULONG length, ULONG* moved = nullptr,
                    ULONG flags = 0);
    NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe);
    // Fills the bus interface (version 1); answers the query's status.
    NTSTATUS QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* bus,
                               USHORT size = sizeof(USB_BUS_INTERFACE_USBDI_V1),
                               USHORT version = USB_BUSIF_USBDI_VERSION_1);

    // Transfers: built, sent without waiting, waited for, freed.
    Transfer* NewIso(USBD_PIPE_HANDLE pipe, bool in, ULONG packets, ULONG packetBytes,
                     ULONG flags = USBD_START_ISO_TRANSFER_ASAP);
    Transfer* NewBulk(USBD_PIPE_HANDLE pipe, bool in, ULONG bytes);
    // `cancelled`: the IRP's Cancel flag is set before it is sent.
    NTSTATUS Send(Transfer* transfer, bool cancelled = false);
    void Wait(Transfer* transfer);
    void Free(Transfer* transfer);
    // Lets virtual time pass on the test's thread.
    void RunFor(uint64_t duration) { machine->RunFor(duration); }
    uint64_t Now() { return machine->Now(); }

    std::unique_ptr<Sim::Machine> machine;
    std::unique_ptr<Sim::Usb::HostController> controller;
    std::unique_ptr<Sim::TaloStation> station;
    Sim::Usb::Port* port = nullptr;
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    std::vector<UCHAR> configuration;
    std::vector<Transfer*> transfers;
};

} // namespace UsbTest
