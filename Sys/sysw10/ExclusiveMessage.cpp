// Building and checking exclusive messages.
#include "ExclusiveMessage.h"
#include "Shared/ExclusiveIds.h"

namespace {

const UCHAR kHeader[kExclusiveHeaderBytes] = {
    kExclusiveStart,      kExclusiveManufacturerId, kExclusiveDeviceId,
    kExclusiveModelId[0], kExclusiveModelId[1],     kExclusiveModelId[2],
};

// Bytes beyond 72 are dropped without any error, so an overlong message ends up truncated.
void Append(ExclusiveMessage* message, UCHAR byte)
{
    // The forms in use never exceed the buffer; a builder fault must not run past it.
    if (message->length < kExclusiveMaxBytes) {
        message->bytes[message->length++] = byte;
    }
}

} // namespace

// Resetting the length lets a message object be reused. Each address byte keeps only its low 7
// bits: 0x01020304 gives 01 02 03 04, and data then starts at index 11.
void ExclusiveBegin(ExclusiveMessage* message, UCHAR command, ULONG address)
{
    message->length = 0;
    for (UCHAR byte : kHeader) {
        Append(message, byte);
    }
    Append(message, command);
    for (int shift = 24; shift >= 0; shift -= 8) {
        Append(message, (UCHAR)((address >> shift) & 0x7F));
    }
}

void ExclusivePutByte(ExclusiveMessage* message, ULONG value)
{
    Append(message, (UCHAR)(value & 0x7F));
}

// Example: value 0x1A3 with count 3 gives 01 0A 03, and with count 2 gives 0A 03.
void ExclusivePutNibbles(ExclusiveMessage* message, ULONG value, ULONG count)
{
    for (ULONG i = count; i > 0; --i) {
        Append(message, (UCHAR)((value >> ((i - 1) * 4)) & 0x0F));
    }
}

void ExclusiveEnd(ExclusiveMessage* message)
{
    // Covers the bytes from index 7 up to the current length, so ExclusiveBegin must have run
    // first.
    UCHAR checksum =
        ExclusiveChecksum(message->bytes + kExclusiveAddressIndex, message->length - kExclusiveAddressIndex);
    Append(message, checksum);
    Append(message, kExclusiveEnd);
}

UCHAR ExclusiveChecksum(const UCHAR* bytes, ULONG count)
{
    ULONG sum = 0;
    for (ULONG i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    // Makes the 7-bit sum of the covered bytes plus the checksum zero. For example, address 01 00
    // 00 00 with data 05 sums to 6, giving 7A.
    return (UCHAR)((0 - sum) & 0x7F);
}

ULONG ExclusiveReadNibbles(const UCHAR* bytes, ULONG count)
{
    ULONG value = 0;
    for (ULONG i = 0; i < count; ++i) {
        value = (value << 4) | (bytes[i] & 0x0F);
    }
    return value;
}

BOOLEAN ExclusiveHeaderMatches(const UCHAR* bytes, ULONG length)
{
    if (length < kExclusiveHeaderBytes) {
        return FALSE;
    }
    // Only the first six bytes are compared; length only guards the read.
    for (ULONG i = 0; i < kExclusiveHeaderBytes; ++i) {
        if (bytes[i] != kHeader[i]) {
            return FALSE;
        }
    }
    return TRUE;
}
