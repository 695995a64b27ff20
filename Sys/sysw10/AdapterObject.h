// The per-unit AdapterObject with its embedded UsbDevice, the unit's control device and the
// device-extension layout that the control device shares with the port class device.
#pragma once

#include "DescriptorScan.h"
#include "DeviceParamBlock.h"
#include "KernelApi.h"
#include "MidiInPipe.h"
#include "MidiMiniport.h"
#include "MidiOutPipe.h"
#include "SettingsService.h"
#include "StreamEngine.h"
#include "TickTimer.h"
#include "UsbPipeTypes.h"
#include "WaveFilters.h"
#include "WorkerThread.h"

constexpr ULONG kMaxUnits = 4;
constexpr ULONG kUnitNameChars = 260;

// The base name of the control devices and their links.
#define UNIT_BASE_NAME L"Vxwm4420"

// Unit states.
enum UnitState : ULONG
{
    UnitNotStarted = 0,
    UnitStarted = 1,
    UnitResumed = 2,
    UnitLowPower = 3,
    UnitSurpriseRemoved = 4,
    UnitStopped = 5,
};

// Tells the port class device and the control device apart in the shared dispatch routine.
class DeviceKind
{
public:
    constexpr DeviceKind() = default;
    virtual ULONG Reserved() const { return 0; }
    virtual ULONG IsPortClassDevice() const { return 0; }
};

class PortClassDeviceKind final : public DeviceKind
{
public:
    constexpr PortClassDeviceKind() = default;
    ULONG IsPortClassDevice() const override { return 1; }
};

class ControlDeviceKind final : public DeviceKind
{
public:
    constexpr ControlDeviceKind() = default;
    ULONG IsPortClassDevice() const override { return 0; }
};

extern const PortClassDeviceKind g_PortClassDeviceKind;
extern const ControlDeviceKind g_ControlDeviceKind;

struct AdapterObject;

// The driver's part of a device extension, after port class's own area. In the control
// device that area is left empty, so that one dispatch routine serves both devices.
struct DeviceExtensionPart
{
    const DeviceKind* kind;
    AdapterObject* adapter;
    PDRIVER_OBJECT driverObject;
    PDEVICE_OBJECT physicalDeviceObject;
};

#ifndef PORT_CLASS_DEVICE_EXTENSION_SIZE
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
#endif

constexpr ULONG kDeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceExtensionPart);

inline DeviceExtensionPart* ExtensionPartOf(PDEVICE_OBJECT deviceObject)
{
    return (DeviceExtensionPart*)((PUCHAR)deviceObject->DeviceExtension + PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

class UsbDevice;

// What the unit's streaming engine, clock manager and filters use to reach the unit's
// configuration and the settings.
struct ConfigBinding
{
    SettingsServicePair settingsService;
    KSPIN_LOCK bindingLock;
    GlobalSettings* settings;
    ULONG highSpeed;
    ULONG currentRate;
    ULONG wantedRate;
    UsbDevice* owner;
    // Which alternate serves which rate, filled by the configuration scan.
    RateTables rates;
};

constexpr ULONG kUnitInterfaces = 4;

// A copy of one interface's information after its last selection.
struct InterfaceCopy
{
    PUSBD_INTERFACE_INFORMATION information;
    ULONG length;
};

// The USB side of a unit.
class UsbDevice
{
public:
    virtual void Reserved0() {}
    virtual void Reserved1() {}
    // At high speed the unit's ASIO session raises its settings-changed status flag.
    virtual void SettingsChanged();
    virtual void Reserved3() {}
    virtual void Reserved4() {}
    // Re-selects the MIDI alternate setting when the active settings ask for another one; 0
    // when the unit has no settings.
    virtual ULONG ReapplySettings();

    ConfigBinding binding;
    USHORT unitIndex;
    // The 18-byte USB device descriptor, or nullptr while the driver holds none.
    const UCHAR* deviceDescriptor;
    ULONG deviceDescriptorLength;
    PDEVICE_OBJECT physicalDeviceObject;
    // The selected alternate setting of the MIDI interface, 0 or 1.
    ULONG midiAlternate;
    volatile ULONG unitState;
    // Taken around every change of the MIDI pipes and of the engine's configuration.
    KEVENT deviceMutex;
    DeviceParamBlock paramBlock;
    // The MIDI filter's subdevice object.
    MidiSubdevice midiSubdevice;
    // Restarts the MIDI pipes that the tick's watchdogs find stuck.
    MidiWorker midiWorker;
    // The configuration descriptor as read (buffer and its size, wTotalLength), the one selected,
    // and the selection's handle; per interface the copy of its last selection.
    PUCHAR configDescriptor;
    ULONG configBufferSize;
    ULONG configTotalLength;
    PUSB_CONFIGURATION_DESCRIPTOR selectedConfig;
    ULONG selectedTotalLength;
    USBD_CONFIGURATION_HANDLE configurationHandle;
    InterfaceCopy interfaces[kUnitInterfaces];
    USB_BUS_INTERFACE_USBDI_V1 busInterface;
    ULONG selectedMidiAlternate;
    // Set when the device descriptor is the driver's own pool buffer.
    BOOLEAN ownsDeviceDescriptor;
    // The four pipe objects, bound at the bring-up of a unit at high speed.
    UsbPipe midiOutPipe;
    MidiInPipeBase midiInPipe;
    UsbPipe playbackPipe;
    UsbPipe capturePipe;
    // 1 while the MIDI OUT side runs; 0 while stopped (low power, stop).
    ULONG midiOutRunning;
    // 1 while the MIDI worker runs for this unit.
    BOOLEAN midiWorkerStarted;
    // The 1 ms system timer's use count, shared by the engine and the MIDI streams.
    TimerResolutionUse timerUse;
    // Set up at the device start at high speed (its initialised flag), torn down at the stop;
    // its memory lives as long as the unit's objects.
    StreamEngine engine;
    // The USB-MIDI transport on the two MIDI pipes.
    MidiOutPipe midiOut;
    MidiInPipe midiIn;
    // The three wave filters, set up with the engine at high speed.
    WaveSubdeviceSet waveSet;
};

// The unit state is read by CREATE requests while power and Plug and Play requests change it.
inline ULONG ReadUnitState(UsbDevice* usbDevice)
{
    return (ULONG)InterlockedCompareExchange((volatile LONG*)&usbDevice->unitState, 0, 0);
}
inline void SetUnitState(UsbDevice* usbDevice, ULONG state)
{
    InterlockedExchange((volatile LONG*)&usbDevice->unitState, (LONG)state);
}

// bcdDevice of the unit's device descriptor; 0 without one.
USHORT BcdDeviceOf(const UsbDevice* usbDevice);

struct AdapterObject
{
    // Interrupt time of the last tick (100 ns).
    ULONGLONG lastTickTime;
    TickTimer tickTimer;
    PDRIVER_OBJECT driverObject;
    // The target of every URB and bus request, kept twice.
    PDEVICE_OBJECT physicalDeviceObject;
    PDEVICE_OBJECT busTarget;
    ULONG unitIndex;
    UsbDevice usbDevice;
    USHORT idProduct;
    PDEVICE_OBJECT controlDevice;
    WCHAR controlDeviceNameBuffer[kUnitNameChars];
    WCHAR controlLinkNameBuffer[kUnitNameChars];
    UNICODE_STRING controlDeviceName;
    UNICODE_STRING controlLinkName;
    BOOLEAN controlLinkCreated;
    PVOID adapterCommon;
    // The port class device whose extension refers to this object; cleared there when the object
    // is freed.
    PDEVICE_OBJECT portClassDevice;
    // Changed only by interlocked operations; at zero the unit's objects are deleted.
    volatile LONG referenceCount;
    // Admits one control request of the unit at a time.
    KEVENT requestGate;
    // Set once the unit let its device go (UnitReleaseDevice).
    volatile LONG deviceReleased;
    // A synchronization event, signalled while free: held across a power-up to D0 and while the
    // release sets deviceReleased, so that no power-up restarts what the release stopped.
    KEVENT releaseLock;
    // Set under the request gate when the unit is stopped or removed: from then on its control
    // requests are refused and nothing reaches its device through them.
    volatile LONG requestsRefused;
    // Set from a query-stop that the unit let pass to the stop or the cancel: no new handle may
    // then keep the old object, and with it the unit's number, past the stop.
    volatile LONG stopQueried;
};

// Allocates and constructs a unit's AdapterObject (non-paged) with its reference count at 0,
// the request gate and the device mutex signalled, and the configuration binding bound to the
// driver's settings. nullptr without memory.
_IRQL_requires_max_(PASSIVE_LEVEL)
AdapterObject* AdapterObjectCreate(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

// Creates the control device with the first free unit number 1 to 4 and records the unit index.
// Fails when every number is taken.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS CreateControlDevice(AdapterObject* adapter);
// Creates the user-mode link of the control device; only units at high speed get one.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS CreateControlLink(AdapterObject* adapter);
// Deletes the link and the control device, which frees the unit's number; nothing when the unit
// has none.
_IRQL_requires_max_(PASSIVE_LEVEL)
void DeleteControlDevice(AdapterObject* adapter);
// Whether a unit number is free besides those that units hold now.
BOOLEAN AnotherUnitNumberFree();

// A new handle may open the unit: started, resumed or in low power, its requests not yet
// refused and no stop queried.
inline bool UnitAcceptsOpens(AdapterObject* adapter)
{
    ULONG state = ReadUnitState(&adapter->usbDevice);
    return (state == UnitStarted || state == UnitResumed || state == UnitLowPower) &&
           InterlockedCompareExchange(&adapter->requestsRefused, 0, 0) == 0 &&
           InterlockedCompareExchange(&adapter->stopQueried, 0, 0) == 0;
}

// The unit that a port class or control device's extension names, with a reference taken
// under the adapter lock (drop it with ReleaseAdapter). nullptr when the extension names none
// (*named FALSE) or names an object whose last reference is already gone (*named TRUE): the
// unit is gone.
_IRQL_requires_max_(DISPATCH_LEVEL)
AdapterObject* ReferenceUnitOf(PDEVICE_OBJECT deviceObject, BOOLEAN* named);
// As ReferenceUnitOf, for a new handle: none is taken once a stop was queried.
_IRQL_requires_max_(DISPATCH_LEVEL)
AdapterObject* ReferenceUnitToOpen(PDEVICE_OBJECT deviceObject, BOOLEAN* named);
// Marks a queried stop and answers the object's references, both under the adapter lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
LONG MarkStopQueried(AdapterObject* adapter);
// A reference on the unit unless its last one is gone (nullptr then, or for nullptr); called
// under the adapter lock, which keeps a freed unit out of the driver's lists.
AdapterObject* ReferenceLiveUnit(AdapterObject* adapter);

void AdapterAddRef(AdapterObject* adapter);

// The settings are the driver's: once they run, every numbered unit re-applies them (and the
// caller's unit, numbered or not), each under a reference taken under the adapter lock.
_IRQL_requires_max_(PASSIVE_LEVEL)
void ReapplySettingsOnEveryUnit(UsbDevice* caller);
// Drops a reference; the last one deletes the link and the control device and frees the object.
_IRQL_requires_max_(PASSIVE_LEVEL)
void ReleaseAdapter(AdapterObject* adapter);
