// Kernel streaming as port class drivers and their clients use it: data formats and ranges, pin
// descriptors, the pin-create request, properties, stream headers and the music format of MIDI
// pins. Only what the MIDI and wave filters call; values as KS publishes them.
#pragma once

#include "Platform/Nt/Io.h"
#include "Platform/PortCls/Unknown.h"

// ---- Identifiers ----------------------------------------------------------------------------

EXTERN_C const GUID KSCATEGORY_AUDIO;
EXTERN_C const GUID KSCATEGORY_RENDER;
EXTERN_C const GUID KSCATEGORY_CAPTURE;
EXTERN_C const GUID KSDATAFORMAT_TYPE_MUSIC;
EXTERN_C const GUID KSDATAFORMAT_SUBTYPE_MIDI;
EXTERN_C const GUID KSDATAFORMAT_SUBTYPE_MIDI_BUS;
EXTERN_C const GUID KSDATAFORMAT_SPECIFIER_NONE;
EXTERN_C const GUID KSMUSIC_TECHNOLOGY_PORT;
EXTERN_C const GUID KSINTERFACESETID_Standard;
EXTERN_C const GUID KSMEDIUMSETID_Standard;
EXTERN_C const GUID KSPROPSETID_Connection;
EXTERN_C const GUID KSPROPSETID_Pin;

// The name a pin create carries after its filter's file: this string, a backslash, then the
// KSPIN_CONNECT and the KSDATAFORMAT that follows it.
#define KSSTRING_Pin L"{146F1A80-4791-11D0-A5D6-28DB04C10000}"

#define SIZEOF_ARRAY(ar) (sizeof(ar) / sizeof((ar)[0]))

#define KSINTERFACE_STANDARD_STREAMING 0
#define KSMEDIUM_TYPE_ANYINSTANCE      0

// ---- Requests -------------------------------------------------------------------------------

#define IOCTL_KS_PROPERTY     CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_WRITE_STREAM CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_KS_READ_STREAM  CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)

#define KSPROPERTY_TYPE_GET           0x00000001
#define KSPROPERTY_TYPE_SET           0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT    0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT  0x00000200
#define KSPROPERTY_TYPE_RELATIONS     0x00000400
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY      0x10000000

// ---- Structures -----------------------------------------------------------------------------

typedef struct
{
    union
    {
        struct
        {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM,
    *PKSPIN_MEDIUM;

typedef enum
{
    KSPROPERTY_CONNECTION_STATE = 0,
    KSPROPERTY_CONNECTION_PRIORITY,
    KSPROPERTY_CONNECTION_DATAFORMAT,
} KSPROPERTY_CONNECTION;

// The properties of KSPROPSETID_Pin; their instance is a KSP_PIN.
typedef enum
{
    KSPROPERTY_PIN_CINSTANCES = 0,
    KSPROPERTY_PIN_CTYPES,
    KSPROPERTY_PIN_DATAFLOW,
    KSPROPERTY_PIN_DATARANGES,
    KSPROPERTY_PIN_DATAINTERSECTION,
    KSPROPERTY_PIN_INTERFACES,
    KSPROPERTY_PIN_MEDIUMS,
    KSPROPERTY_PIN_COMMUNICATION,
    KSPROPERTY_PIN_GLOBALCINSTANCES,
    KSPROPERTY_PIN_NECESSARYINSTANCES,
    KSPROPERTY_PIN_PHYSICALCONNECTION,
    KSPROPERTY_PIN_CATEGORY,
    KSPROPERTY_PIN_NAME,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT,
} KSPROPERTY_PIN;

// A pin property's instance: the property and the pin it asks about.
typedef struct
{
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;

// The header of a list of items (data ranges of an intersection request, for one).
typedef struct
{
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// KSPROPERTY_PIN_CINSTANCES: the pin's possible and current instances.
typedef struct
{
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

// The answer to a basic-support request (40 bytes).
typedef struct
{
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

typedef enum
{
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE,
    *PKSSTATE;

// A data format; a data range has the same header.
typedef union
{
    struct
    {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);

typedef struct
{
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
} KSDATARANGE_MUSIC, *PKSDATARANGE_MUSIC;

typedef struct
{
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

#define KSPRIORITY_NORMAL 0x40000000

// The pin-create request; the pin's data format follows it.
typedef struct
{
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;

typedef struct
{
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;

// One stream buffer of a read or write request.
typedef struct
{
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000080

// A MIDI pin's buffer is a run of events: this header, then ByteCount bytes, padded to the next
// ULONG. TimeDeltaMs is the time since the previous event (the buffer's presentation time for
// the first).
typedef struct
{
    ULONG TimeDeltaMs;
    ULONG ByteCount;
} KSMUSICFORMAT, *PKSMUSICFORMAT;

typedef enum
{
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT,
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

typedef enum
{
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE,
} KSPIN_COMMUNICATION,
    *PKSPIN_COMMUNICATION;

typedef struct
{
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    LONGLONG Reserved;
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

// Audio formats, ranges and properties.
#include "Platform/PortCls/KsAudio.h"
