// The streaming alternates' scan: a walk over the configuration descriptor by bLength.
#include "DescriptorScan.h"

namespace {

constexpr UCHAR kInterfaceType = 4;
constexpr UCHAR kEndpointType = 5;
constexpr UCHAR kClassInterfaceType = 0x24;
constexpr UCHAR kFormatTypeSubtype = 2;
constexpr ULONG kInterfaceLength = 9;
constexpr ULONG kFormatTypeLength = 11;
constexpr ULONG kEndpointLength = 7;
// From playback alternate 1's interface descriptor to its first tSamFreq: the 9-byte interface
// descriptor, the 7-byte general descriptor and 8 bytes of the format type descriptor.
constexpr ULONG kDefaultRateOffset = 24;

ULONG Read24(const UCHAR* bytes)
{
    return (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16);
}

// Offset of the interface descriptor of (interfaceNumber, alternate), or length when none. A
// descriptor of bLength 0 ends the walk.
ULONG FindInterface(const UCHAR* configuration, ULONG length, ULONG interfaceNumber, ULONG alternate)
{
    ULONG offset = 0;
    while (offset + kInterfaceLength <= length) {
        const UCHAR* d = configuration + offset;
        if (d[0] == 0) {
            break;
        }
        if (d[1] == kInterfaceType && d[0] >= kInterfaceLength && d[2] == interfaceNumber &&
            d[3] == alternate) {
            return offset;
        }
        offset += d[0];
    }
    return length;
}

bool IsOtherInterface(const UCHAR* d, ULONG available, ULONG interfaceNumber, ULONG alternate)
{
    return d[1] == kInterfaceType && available >= 4 && (d[2] != interfaceNumber || d[3] != alternate);
}

// Walks on from the interface descriptor at `start` to the first descriptor accepted by `match`,
// stopping at an interface descriptor of another interface or alternate. Offset or length.
template <class Match>
ULONG FindAfter(const UCHAR* configuration, ULONG length, ULONG start, ULONG interfaceNumber, ULONG alternate,
                Match match)
{
    ULONG offset = start + configuration[start];
    while (offset + 2 <= length) {
        const UCHAR* d = configuration + offset;
        if (d[0] < 2) {
            break;
        }
        ULONG available = length - offset;
        if (IsOtherInterface(d, available, interfaceNumber, alternate)) {
            break;
        }
        if (match(d, available)) {
            return offset;
        }
        offset += d[0];
    }
    return length;
}

} // namespace

ULONG RateTableIndex(ULONG rate)
{
    for (ULONG i = 1; i < kRateTableEntries; ++i) {
        if (kScanRates[i] == rate) {
            return i;
        }
    }
    return 0;
}

ULONG ScanInterfaceAlternates(const UCHAR* configuration, ULONG length, ULONG interfaceNumber,
                              ScanRecord records[kMaxScanAlternates])
{
    RtlZeroMemory(records, sizeof(ScanRecord) * kMaxScanAlternates);
    if (configuration == nullptr) {
        return 0;
    }
    ULONG found = 0;
    for (ULONG alternate = 1; alternate <= kMaxScanAlternates; ++alternate) {
        ULONG start = FindInterface(configuration, length, interfaceNumber, alternate);
        if (start >= length) {
            break;
        }
        ScanRecord* record = &records[found++];
        ULONG format = FindAfter(configuration, length, start, interfaceNumber, alternate,
                                 [](const UCHAR* d, ULONG available) {
                                     // 11 bytes for one frequency; each further one adds 3.
                                     return d[0] >= kFormatTypeLength && available >= kFormatTypeLength &&
                                            d[1] == kClassInterfaceType && d[2] == kFormatTypeSubtype;
                                 });
        if (format >= length) {
            // No format type descriptor before the next interface: the scan of this interface ends.
            --found;
            break;
        }
        const UCHAR* f = configuration + format;
        record->interfaceNumber = (UCHAR)interfaceNumber;
        record->alternate = (UCHAR)alternate;
        record->formatType = f[3];
        record->channels = f[4];
        record->bitResolution = f[6];
        record->frequencyCount = f[7];
        record->firstFrequency = Read24(f + 8);
        ULONG endpoint = FindAfter(
            configuration, length, start, interfaceNumber, alternate, [](const UCHAR* d, ULONG available) {
                return d[1] == kEndpointType && d[0] >= kEndpointLength && available >= kEndpointLength;
            });
        if (endpoint >= length) {
            // The record is dropped and the interface's scan ends.
            RtlZeroMemory(record, sizeof(*record));
            --found;
            break;
        }
        const UCHAR* e = configuration + endpoint;
        record->directionIn = (e[2] & 0x80) != 0 ? 1 : 0;
        record->isochronous = (e[3] & 3) == 1 ? 1 : 0;
        record->maxPacketSize = (USHORT)(e[4] | (e[5] << 8));
        record->valid = 1;
    }
    return found;
}

void ScanStreamingAlternates(const UCHAR* configuration, ULONG length, RateTables* tables)
{
    RtlZeroMemory(tables, sizeof(*tables));
    ScanRecord records[kMaxScanAlternates];
    for (ULONG pass = 0; pass < 2; ++pass) {
        ULONG interfaceNumber = pass == 0 ? kPlaybackInterface : kCaptureInterface;
        UCHAR* alternates = pass == 0 ? tables->playbackAlternates : tables->captureAlternates;
        USHORT* maxPackets = pass == 0 ? tables->playbackMaxPacket : tables->captureMaxPacket;
        ULONG count = ScanInterfaceAlternates(configuration, length, interfaceNumber, records);
        for (ULONG i = 0; i < count; ++i) {
            ULONG index = RateTableIndex(records[i].firstFrequency);
            if (records[i].valid == 0 || index == 0) {
                continue;
            }
            alternates[index] = records[i].alternate;
            maxPackets[index] = records[i].maxPacketSize;
        }
    }
    RtlCopyMemory(tables->rateAlternate, tables->playbackAlternates, kRateTableEntries);
}

ULONG DefaultRateOf(const UCHAR* configuration, ULONG length)
{
    if (configuration == nullptr) {
        return kFallbackRate;
    }
    ULONG start = FindInterface(configuration, length, kPlaybackInterface, 1);
    if (start >= length || length - start < kDefaultRateOffset + 3) {
        return kFallbackRate;
    }
    return Read24(configuration + start + kDefaultRateOffset);
}
