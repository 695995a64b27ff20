// Audio as kernel streaming carries it: the wave formats, the audio data range, the audio
// property set (the stream's position) and the node types of audio filters. Values as the
// multimedia and KS audio definitions publish them.
#pragma once

#include <cstdint>

typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int BOOL;

// ---- Identifiers ----------------------------------------------------------------------------

EXTERN_C const GUID KSDATAFORMAT_TYPE_AUDIO;
EXTERN_C const GUID KSDATAFORMAT_SUBTYPE_PCM;
EXTERN_C const GUID KSDATAFORMAT_SUBTYPE_ANALOG;
EXTERN_C const GUID KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
EXTERN_C const GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
EXTERN_C const GUID KSPROPSETID_Audio;
EXTERN_C const GUID KSNODETYPE_DAC;
EXTERN_C const GUID KSNODETYPE_ADC;
EXTERN_C const GUID KSNODETYPE_LINE_CONNECTOR;

// A subformat made from a wave format tag: the tag in the low 16 bits of Data1, the rest as
// KSDATAFORMAT_SUBTYPE_WAVEFORMATEX.
#define INIT_WAVEFORMATEX_GUID(Guid, x)                                                                      \
    {                                                                                                        \
        *(Guid) = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;                                                         \
        (Guid)->Data1 = (USHORT)(x);                                                                         \
    }
#define EXTRACT_WAVEFORMATEX_ID(Guid) (USHORT)((Guid)->Data1)
#define IS_VALID_WAVEFORMATEX_GUID(Guid)                                                                     \
    (!memcmp(((PUSHORT)&KSDATAFORMAT_SUBTYPE_WAVEFORMATEX) + 1, ((PUSHORT)(Guid)) + 1,                       \
             sizeof(GUID) - sizeof(USHORT)))

// ---- Wave formats ---------------------------------------------------------------------------

#define WAVE_FORMAT_PCM        1
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#define SPEAKER_FRONT_LEFT     0x1
#define SPEAKER_FRONT_RIGHT    0x2
#define KSAUDIO_SPEAKER_MONO   SPEAKER_FRONT_LEFT
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)

#pragma pack(push, 1)
typedef struct tWAVEFORMATEX
{
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize; // bytes of format-specific data that follow
} WAVEFORMATEX, *PWAVEFORMATEX;

// The extensible format: cbSize 22 and these fields after the WAVEFORMATEX.
typedef struct
{
    WAVEFORMATEX Format;
    union
    {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// A data format whose specifier is KSDATAFORMAT_SPECIFIER_WAVEFORMATEX: the header, then the
// wave format (FormatSize 82, or 104 for the extensible format).
typedef struct
{
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

typedef struct
{
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// The data range of an audio pin (KSDATAFORMAT_TYPE_AUDIO with the WAVEFORMATEX specifier).
typedef struct
{
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

// ---- Audio properties -----------------------------------------------------------------------

typedef enum
{
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_COPY_PROTECTION,
    KSPROPERTY_AUDIO_CHANNEL_CONFIG,
    KSPROPERTY_AUDIO_VOLUMELEVEL,
    KSPROPERTY_AUDIO_POSITION,
} KSPROPERTY_AUDIO;

// KSPROPERTY_AUDIO_POSITION of a pin: byte offsets in the stream's buffer, the one the device
// plays or records now and the one up to which the client wrote (render) or may read (capture).
typedef struct
{
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;
