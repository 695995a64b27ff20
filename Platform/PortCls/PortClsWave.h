// The WaveCyclic port and its miniport: the DMA channel that lends the port a cyclic buffer,
// the port's interface, the miniport and stream interfaces a wave driver implements, the
// content-protection interface of a wave stream, and physical connections between filters.
// See docs/port-class.md.
#pragma once

#include "Platform/Nt/Io.h"
#include "Platform/PortCls/Ks.h"
#include "Platform/PortCls/PortClsMiniport.h"
#include "Platform/PortCls/Unknown.h"

// ---- DMA ------------------------------------------------------------------------------------

typedef enum _DMA_WIDTH
{
    Width8Bits,
    Width16Bits,
    Width32Bits,
    Width64Bits,
    WidthNoWrap,
    MaximumDmaWidth
} DMA_WIDTH,
    *PDMA_WIDTH;

typedef enum _DMA_SPEED
{
    Compatible,
    TypeA,
    TypeB,
    TypeC,
    TypeF,
    MaximumDmaSpeed
} DMA_SPEED,
    *PDMA_SPEED;

typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;

// A DMA channel and its buffer. AllocateBuffer (PASSIVE_LEVEL) may be called once, again only
// after FreeBuffer; BufferSize answers the allocated size until SetBufferSize sets another. The
// other methods may be called at any IRQL.
DECLARE_INTERFACE_(IDmaChannel, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, AllocateBuffer)
    (THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(THIS) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

#define IMP_IDmaChannel                                                                                      \
    STDMETHODIMP_(NTSTATUS)                                                                                  \
    AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;                  \
    STDMETHODIMP_(void) FreeBuffer() override;                                                               \
    STDMETHODIMP_(ULONG) TransferCount() override;                                                           \
    STDMETHODIMP_(ULONG) MaximumBufferSize() override;                                                       \
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override;                                                     \
    STDMETHODIMP_(ULONG) BufferSize() override;                                                              \
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize) override;                                            \
    STDMETHODIMP_(PVOID) SystemAddress() override;                                                           \
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;                                              \
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;                                              \
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;                   \
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override

// A channel of the system DMA controller (a subordinate device's).
DECLARE_INTERFACE_(IDmaChannelSlave, IDmaChannel)
{
    STDMETHOD_(NTSTATUS, Start)(THIS_ ULONG MapSize, BOOLEAN WriteToDevice) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(ULONG, ReadCounter)(THIS) PURE;
    STDMETHOD_(NTSTATUS, WaitForTC)(THIS_ ULONG Timeout) PURE;
};
typedef IDmaChannelSlave* PDMACHANNELSLAVE;

// ---- The WaveCyclic port --------------------------------------------------------------------

DECLARE_INTERFACE_(IPortWaveCyclic, IPort)
{
    // Asks for the service of the group (the streams' positions moved): the port serves it
    // later, from the group's DPC, never inside this call. Any IRQL up to DISPATCH_LEVEL.
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(NTSTATUS, NewSlaveDmaChannel)
    (THIS_ PDMACHANNELSLAVE * DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList, ULONG DmaIndex,
     ULONG MaximumLength, BOOLEAN DemandMode, DMA_SPEED DmaSpeed) PURE;
    STDMETHOD_(NTSTATUS, NewMasterDmaChannel)
    (THIS_ PDMACHANNEL * DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList, ULONG MaximumLength,
     BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

// ---- The WaveCyclic miniport and its stream -------------------------------------------------

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    // Answers the notification interval (ms) the stream will use and the bytes per interval.
    STDMETHOD_(ULONG, SetNotificationFreq)(THIS_ ULONG Interval, PULONG FramingSize) PURE;
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    // The byte offset in the cyclic buffer the device has reached.
    STDMETHOD_(NTSTATUS, GetPosition)(THIS_ PULONG Position) PURE;
    // Turns a byte position into 100 ns units.
    STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
    STDMETHOD_(void, Silence)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

#define IMP_IMiniportWaveCyclicStream                                                                        \
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;                                    \
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override;                   \
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;                                                \
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override;                                           \
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;                  \
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport)
{
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    // A stream for a new pin: the stream, the DMA channel whose buffer the port reads or writes,
    // and the service group the port joins for the stream's notifications (each referenced).
    STDMETHOD_(NTSTATUS, NewStream)
    (THIS_ PMINIPORTWAVECYCLICSTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
     BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL * DmaChannel, PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

#define IMP_IMiniportWaveCyclic                                                                              \
    IMP_IMiniport;                                                                                           \
    STDMETHODIMP_(NTSTATUS)                                                                                  \
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;                \
    STDMETHODIMP_(NTSTATUS)                                                                                  \
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,       \
              BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,                            \
              PSERVICEGROUP* ServiceGroup) override

// ---- Content protection ---------------------------------------------------------------------

typedef struct tagDRMRIGHTS
{
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown)
{
    DEFINE_ABSTRACT_UNKNOWN()
    STDMETHOD_(NTSTATUS, SetContentId)(THIS_ ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

// ---- Routines -------------------------------------------------------------------------------

// Records that pin FromPin of the filter FromUnknown (a registered port) feeds pin ToPin of the
// filter ToUnknown, both on DeviceObject; KSPROPERTY_PIN_PHYSICALCONNECTION of the pins answers
// it. A port that is not registered on the device answers STATUS_INVALID_PARAMETER.
// PASSIVE_LEVEL.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin, PLATFORM_WHERE);
