// The audio class's descriptors that follow an audio streaming interface (USB Audio Class 1.0):
// the class-specific general descriptor, the format type I descriptor with its sampling
// frequencies, and the class-specific isochronous endpoint descriptor. The platform headers
// have no such records, so both builds use this one; include it after the platform header.
#pragma once

#define USB_AUDIO_CS_INTERFACE 0x24
#define USB_AUDIO_CS_ENDPOINT  0x25

#define USB_AUDIO_SUBCLASS_CONTROL   0x01
#define USB_AUDIO_SUBCLASS_STREAMING 0x02
#define USB_AUDIO_SUBCLASS_MIDI      0x03

#define USB_AUDIO_AS_GENERAL     0x01
#define USB_AUDIO_AS_FORMAT_TYPE 0x02
#define USB_AUDIO_EP_GENERAL     0x01

#define USB_AUDIO_FORMAT_TYPE_I 0x01
#define USB_AUDIO_FORMAT_PCM    0x0001

#pragma pack(push, 1)

typedef struct _USB_AUDIO_AS_GENERAL_DESCRIPTOR
{
    UCHAR bLength;            // 7
    UCHAR bDescriptorType;    // USB_AUDIO_CS_INTERFACE
    UCHAR bDescriptorSubtype; // USB_AUDIO_AS_GENERAL
    UCHAR bTerminalLink;
    UCHAR bDelay;
    USHORT wFormatTag;
} USB_AUDIO_AS_GENERAL_DESCRIPTOR, *PUSB_AUDIO_AS_GENERAL_DESCRIPTOR;

// A sampling frequency: 24 bits, little-endian.
typedef struct _USB_AUDIO_SAMPLING_FREQUENCY
{
    UCHAR Byte[3];
} USB_AUDIO_SAMPLING_FREQUENCY;

// Followed by bSamFreqType - 1 further frequencies (or two, the range's ends, when it is 0).
typedef struct _USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR
{
    UCHAR bLength;            // 8 + 3 x frequencies
    UCHAR bDescriptorType;    // USB_AUDIO_CS_INTERFACE
    UCHAR bDescriptorSubtype; // USB_AUDIO_AS_FORMAT_TYPE
    UCHAR bFormatType;
    UCHAR bNrChannels;
    UCHAR bSubframeSize;
    UCHAR bBitResolution;
    UCHAR bSamFreqType;
    USB_AUDIO_SAMPLING_FREQUENCY tSamFreq[1];
} USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR, *PUSB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR;

typedef struct _USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR
{
    UCHAR bLength;            // 7
    UCHAR bDescriptorType;    // USB_AUDIO_CS_ENDPOINT
    UCHAR bDescriptorSubtype; // USB_AUDIO_EP_GENERAL
    UCHAR bmAttributes;
    UCHAR bLockDelayUnits;
    USHORT wLockDelay;
} USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO_ISO_ENDPOINT_DESCRIPTOR;

#pragma pack(pop)

static_assert(sizeof(USB_AUDIO_AS_GENERAL_DESCRIPTOR) == 7, "the general descriptor is 7 bytes");
static_assert(sizeof(USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR) == 11,
              "a one-frequency format descriptor is 11 bytes");
static_assert(sizeof(USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR) == 7, "the endpoint descriptor is 7 bytes");
