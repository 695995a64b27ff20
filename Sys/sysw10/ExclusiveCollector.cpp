// Assembling exclusive messages from cable-1 bytes, and the bytes of USB-MIDI event packets.
#include "ExclusiveCollector.h"

namespace {

// Status bytes from F8 upward are real-time messages; PutByte skips them without touching the
// message in progress.
constexpr UCHAR kRealTimeFirst = 0xF8;
// Only packets whose byte 0 has this value in its high nibble reach the collector.
constexpr ULONG kDeviceParamCable = 1;

// Only the length and flag are reset; stale buffer bytes are never read, because each new message
// writes F0 at index 0 first.
void Empty(ExclusiveCollector* collector)
{
    collector->length = 0;
    collector->collecting = FALSE;
}

bool IsData(UCHAR byte)
{
    return byte < 0x80;
}

} // namespace

// Empties before installing the owner, so a partial message left from before the start is never
// reported to the new owner. The feeder lock, when there is one, keeps a completion out during the
// change.
void ExclusiveCollectorAttach(ExclusiveCollector* collector, DeviceParamBlock* owner)
{
    KIRQL irql = PASSIVE_LEVEL;
    if (collector->feederLock != nullptr) {
        KeAcquireSpinLock(collector->feederLock, &irql);
    }
    Empty(collector);
    collector->owner = owner;
    if (collector->feederLock != nullptr) {
        KeReleaseSpinLock(collector->feederLock, irql);
    }
}

// The owner is cleared before the buffer is emptied, under the same lock as in attach.
void ExclusiveCollectorDetach(ExclusiveCollector* collector)
{
    KIRQL irql = PASSIVE_LEVEL;
    if (collector->feederLock != nullptr) {
        KeAcquireSpinLock(collector->feederLock, &irql);
    }
    collector->owner = nullptr;
    Empty(collector);
    if (collector->feederLock != nullptr) {
        KeReleaseSpinLock(collector->feederLock, irql);
    }
}

void ExclusiveCollectorPutByte(ExclusiveCollector* collector, UCHAR byte)
{
    if (byte >= kRealTimeFirst) {
        // Real-time bytes may stand inside any message.
        return;
    }
    // An F0 restarts collection even mid-message, and the partial message is discarded.
    if (byte == kExclusiveStart) {
        collector->buffer[0] = byte;
        collector->length = 1;
        collector->collecting = TRUE;
        return;
    }
    if (byte == kExclusiveEnd) {
        // An F7 with no F0 before it is ignored.
        if (collector->collecting) {
            collector->buffer[collector->length++] = byte;
            if (collector->owner != nullptr) {
                // The parser gets F0 through F7 and the buffer is emptied right after, so the
                // pointer is only good during the call.
                DeviceParamParseReport(collector->owner, collector->buffer, collector->length);
            }
            Empty(collector);
        }
        return;
    }
    if (!IsData(byte)) {
        // Any other status byte drops the message in progress.
        Empty(collector);
        return;
    }
    // Data is appended only while length is below 71, which leaves the last slot for F7, so a
    // complete message is at most 72 bytes. A data byte that arrives while nothing is being
    // collected also ends here.
    if (collector->collecting && collector->length < kExclusiveMaxBytes - 1) {
        collector->buffer[collector->length++] = byte;
    } else {
        // A message longer than the whole-block report is dropped whole.
        Empty(collector);
    }
}

ULONG UsbMidiPacketBytes(const UCHAR packet[4], UCHAR bytes[3])
{
    // The code index number is the low nibble of byte 0; the cable number is the high nibble.
    UCHAR cin = packet[0] & 0x0F;
    UCHAR b1 = packet[1];
    UCHAR b2 = packet[2];
    UCHAR b3 = packet[3];
    ULONG count = 0;
    switch (cin) {
    case 0x2:
        count = (b1 == 0xF1 || b1 == 0xF3) && IsData(b2) ? 2 : 0;
        break;
    case 0x3:
        count = b1 == 0xF2 && IsData(b2) && IsData(b3) ? 3 : 0;
        break;
    // Exclusive start/continue (4) and three-byte end (7) always carry three bytes, and 5 and 6
    // carry one and two; their bytes are not checked here.
    case 0x4:
    case 0x7:
        count = 3;
        break;
    case 0x5:
        count = 1;
        break;
    case 0x6:
        count = 2;
        break;
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
        count = (b1 >> 4) == cin && IsData(b2) && IsData(b3) ? 3 : 0;
        break;
    case 0xC:
    case 0xD:
        count = (b1 >> 4) == cin && IsData(b2) ? 2 : 0;
        break;
    case 0xF:
        count = b1 == 0xF6 || b1 >= kRealTimeFirst ? 1 : 0;
        break;
    default: // 0x0 and 0x1 are reserved
        break;
    }
    // All three bytes are copied whatever the count; only the first count are meaningful.
    bytes[0] = b1;
    bytes[1] = b2;
    bytes[2] = b3;
    return count;
}

void ExclusiveCollectorOnPacket(ExclusiveCollector* collector, const UCHAR packet[4])
{
    // Example: packet 14 F0 41 10 is cable 1 with index 4, so F0, 41 and 10 go to PutByte in
    // order.
    if ((ULONG)(packet[0] >> 4) != kDeviceParamCable || collector->owner == nullptr) {
        return;
    }
    UCHAR bytes[3];
    ULONG count = UsbMidiPacketBytes(packet, bytes);
    for (ULONG i = 0; i < count; ++i) {
        ExclusiveCollectorPutByte(collector, bytes[i]);
    }
}
