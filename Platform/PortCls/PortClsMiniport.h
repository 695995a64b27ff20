// Port class's ports and miniports: the filter descriptor a miniport describes itself with, the
// service sinks and groups that carry notifications, the port and miniport interfaces of the MIDI
// port (the WaveCyclic port's in PortClsWave.h), and the routines that make ports and register
// them as subdevices. See docs/port-class.md.
#pragma once

#include "Platform/Nt/Io.h"
#include "Platform/PortCls/Ks.h"
#include "Platform/PortCls/Unknown.h"

// ---- Properties -----------------------------------------------------------------------------

struct _PCPROPERTY_ITEM;

// A property request as port class hands it to a miniport's handler: the miniport (major
// target), the stream of a pin request (minor target, else NULL), the node (ULONG(-1) for none),
// the item that matched, the verb (KSPROPERTY_TYPE_...), the instance after the KSPROPERTY and
// the value buffer. The handler sets ValueSize to the bytes it answers (or needs).
typedef struct _PCPROPERTY_REQUEST
{
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const struct _PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);

// One property a filter, pin or node answers; Flags are the verbs it supports.
typedef struct _PCPROPERTY_ITEM
{
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

#define PCPROPERTY_ITEM_FLAG_GET           KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET           KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT  KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES

// ---- Filter descriptors ---------------------------------------------------------------------

typedef struct
{
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const void* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const void* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// An automation table with properties only.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                                       \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                                    \
                                                SIZEOF_ARRAY(PropertyTable),                                 \
                                                (const PCPROPERTY_ITEM*)PropertyTable,                       \
                                                0,                                                           \
                                                0,                                                           \
                                                NULL,                                                        \
                                                0,                                                           \
                                                0,                                                           \
                                                NULL,                                                        \
                                                0}

typedef struct
{
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct
{
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// A connection between two pins; a filter pin has the node PCFILTER_NODE.
typedef struct
{
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

#define PCFILTER_NODE KSFILTER_NODE
#define KSFILTER_NODE ((ULONG)-1)
// Any number of pin instances.
#define ULONG_MAX_INSTANCES ULONG(-1)

typedef struct
{
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// ---- Service sinks and groups ---------------------------------------------------------------

// Something that is told when its service is wanted (a port, for its miniport's notifications).
DECLARE_INTERFACE_(IServiceSink, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(void, RequestService)(THIS) PURE;
};
typedef IServiceSink* PSERVICESINK;

// A group of sinks served together: RequestService (any IRQL up to DISPATCH_LEVEL) queues the
// group's DPC, which calls every member's RequestService.
DECLARE_INTERFACE_(IServiceGroup, IServiceSink)
{
    STDMETHOD_(NTSTATUS, AddMember)(THIS_ PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---- Ports and miniports --------------------------------------------------------------------

DECLARE_INTERFACE_(IPort, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    // Binds the port to its miniport: the port calls the miniport's Init.
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
     PRESOURCELIST ResourceList) PURE;
};
typedef IPort* PPORT;

DECLARE_INTERFACE_(IMiniport, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * Description) PURE;
    STDMETHOD_(NTSTATUS, DataRangeIntersection)
    (THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
     PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

#define IMP_IMiniport                                                                                        \
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;                      \
    STDMETHODIMP_(NTSTATUS)                                                                                  \
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,               \
                          ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength)     \
        override

DECLARE_INTERFACE_(IPortMidi, IPort)
{
    // Asks for the service of the group (the capture streams' data): the port reads later, from
    // the group's DPC, never inside this call.
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(void, RegisterServiceGroup)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
};
typedef IPortMidi* PPORTMIDI;

DECLARE_INTERFACE_(IMiniportMidiStream, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    STDMETHOD_(NTSTATUS, Read)(THIS_ PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) PURE;
    STDMETHOD_(NTSTATUS, Write)(THIS_ PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) PURE;
};
typedef IMiniportMidiStream* PMINIPORTMIDISTREAM;

DECLARE_INTERFACE_(IMiniportMidi, IMiniport)
{
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port, PSERVICEGROUP * ServiceGroup)
        PURE;
    STDMETHOD_(void, Service)(THIS) PURE;
    STDMETHOD_(NTSTATUS, NewStream)
    (THIS_ PMINIPORTMIDISTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
     BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportMidi* PMINIPORTMIDI;

// Unregisters a subdevice that PcRegisterSubdevice registered (queried from its port).
DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(THIS_ PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

// ---- Routines -------------------------------------------------------------------------------

// A new port of the class (CLSID_PortMidi or CLSID_PortWaveCyclic; others answer
// STATUS_NOT_SUPPORTED) with one reference. PASSIVE_LEVEL.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId, PLATFORM_WHERE);

// A new service group with one reference (OuterUnknown must be NULL). PASSIVE_LEVEL.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown, PLATFORM_WHERE);

// Registers the port (Unknown) under the reference string Name on the port class device: the
// device interfaces of its filter's categories appear, and creates with that name reach the
// port's filter. The registration keeps a reference on the port until the subdevice is
// unregistered or the device stops. A name registered already answers
// STATUS_OBJECT_NAME_COLLISION; more subdevices than AddDevice's MaxObjects
// STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown, PLATFORM_WHERE);
