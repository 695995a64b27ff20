// Port class: the adapter driver's binding to the audio port driver. The port class device is
// the function device of each unit (its extension starts with PORT_CLASS_DEVICE_EXTENSION_SIZE
// bytes of port class's own); port class answers Plug and Play, power, create and close for it,
// calls the adapter's start routine with the unit's resources, and drives the adapter's
// IAdapterPowerManagement on device power changes. See docs/port-class.md.
#pragma once

#include "Platform/Nt/Io.h"
#include "Platform/PortCls/Ks.h"
#include "Platform/PortCls/StdUnknown.h"
#include "Platform/PortCls/Unknown.h"

#define PORTCLASSAPI

// Port class's part of the device extension; the adapter's part follows it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// ---- Interface and class identifiers --------------------------------------------------------

EXTERN_C const GUID IID_IResourceList;
EXTERN_C const GUID IID_IAdapterPowerManagement;
EXTERN_C const GUID IID_IPort;
EXTERN_C const GUID IID_IMiniport;
EXTERN_C const GUID IID_IPortMidi;
EXTERN_C const GUID IID_IMiniportMidi;
EXTERN_C const GUID IID_IMiniportMidiStream;
EXTERN_C const GUID IID_IPortWaveCyclic;
EXTERN_C const GUID IID_IMiniportWaveCyclic;
EXTERN_C const GUID IID_IMiniportWaveCyclicStream;
EXTERN_C const GUID IID_IUnregisterSubdevice;
EXTERN_C const GUID IID_IServiceSink;
EXTERN_C const GUID IID_IServiceGroup;
EXTERN_C const GUID IID_IDmaChannel;
EXTERN_C const GUID IID_IDrmAudioStream;
EXTERN_C const GUID CLSID_PortMidi;
EXTERN_C const GUID CLSID_PortWaveCyclic;

// ---- IResourceList --------------------------------------------------------------------------

// The hardware resources of a start: translated and untranslated descriptors in pairs.
DECLARE_INTERFACE_(IResourceList, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(NTSTATUS, AddEntry)
    (THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
    STDMETHOD_(NTSTATUS, AddEntryFromParent)
    (THIS_ IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;
};
typedef IResourceList* PRESOURCELIST;

// ---- IAdapterPowerManagement ----------------------------------------------------------------

// The adapter's power interface. Port class asks QueryPowerChangeState before a device power
// change, calls PowerChangeState for it (going down before the lower drivers see it, coming up
// after they did), and lets QueryDeviceCapabilities adjust the stack's capabilities.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

#define IMP_IAdapterPowerManagement                                                                          \
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;                                     \
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;                       \
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override

// ---- Routines -------------------------------------------------------------------------------

// The adapter's start routine: called by port class for IRP_MN_START_DEVICE once the lower
// drivers have started the device; its status completes the request.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Binds the driver to port class: its major functions go to port class's dispatch
// (PcDispatchIrp) and AddDevice becomes the driver's AddDevice routine. PASSIVE_LEVEL.
PORTCLASSAPI NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                                PDRIVER_ADD_DEVICE AddDevice, PLATFORM_WHERE);

// Creates the port class device for the PDO (FILE_DEVICE_KS, unnamed), with an extension of
// PORT_CLASS_DEVICE_EXTENSION_SIZE (DeviceExtensionSize 0) or DeviceExtensionSize bytes, attaches
// it to the PDO's stack and makes it ready. A size above 0 but below
// PORT_CLASS_DEVICE_EXTENSION_SIZE is STATUS_INVALID_PARAMETER. MaxObjects bounds the subdevices
// the adapter may register. PASSIVE_LEVEL.
PORTCLASSAPI NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                         PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                         ULONG DeviceExtensionSize, PLATFORM_WHERE);

// Port class's handling of a request to a port class device (PnP, power, create, close and the
// rest), for a driver that took over a major function and hands the request back.
PORTCLASSAPI NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Completes the request with Status (anything but STATUS_PENDING) and answers Status.
PORTCLASSAPI NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, PLATFORM_WHERE);

// Passes the request to the device below the port class device and waits for it; the request
// stays with the caller, to be completed. PASSIVE_LEVEL.
PORTCLASSAPI NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp, PLATFORM_WHERE);

// Registers the adapter's power management: port class takes the object's
// IAdapterPowerManagement (a reference it releases when the device stops or is removed).
// Context is the port class device. A second registration is STATUS_INVALID_DEVICE_REQUEST; an
// object without the interface answers its QueryInterface status. PASSIVE_LEVEL.
PORTCLASSAPI NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID Context, PLATFORM_WHERE);

// A resource list over the two lists of a start (either may be NULL: an empty list), with one
// reference. PASSIVE_LEVEL.
PORTCLASSAPI NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown,
                                        POOL_TYPE PoolType, PCM_RESOURCE_LIST TranslatedResources,
                                        PCM_RESOURCE_LIST UntranslatedResources, PLATFORM_WHERE);

// Ports, miniports, service groups and subdevices.
#include "Platform/PortCls/PortClsMiniport.h"
// The WaveCyclic port, its miniport and the DMA channel.
#include "Platform/PortCls/PortClsWave.h"
