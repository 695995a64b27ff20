// The exclusive messages the driver and the device exchange on USB-MIDI cable 1: the configured
// six-byte header, a command byte, a four-byte address, the data (or a size), a checksum over
// address and data, and F7. Values wider than a byte travel as 4-bit nibbles, most significant
// first.
#pragma once

#include "KernelApi.h"

constexpr UCHAR kExclusiveStart = 0xF0;
constexpr UCHAR kExclusiveEnd = 0xF7;
constexpr UCHAR kExcDataRequest = 0x11;
constexpr UCHAR kExcDataSet = 0x12;

constexpr ULONG kExclusiveHeaderBytes = 6;
constexpr ULONG kExclusiveCommandIndex = 6;
constexpr ULONG kExclusiveAddressIndex = 7;
constexpr ULONG kExclusiveDataIndex = 11;

// Lengths of the forms in use.
constexpr ULONG kExclusiveOneByteBytes = 14;
constexpr ULONG kExclusiveRequestBytes = 17;
constexpr ULONG kExclusiveMixerBytes = 19;
constexpr ULONG kExclusiveVersionBytes = 21;
constexpr ULONG kExclusiveMonitorBytes = 24;
constexpr ULONG kExclusiveLevelsBytes = 29;
constexpr ULONG kExclusiveBlockBytes = 72;
constexpr ULONG kExclusiveMaxBytes = kExclusiveBlockBytes;

// The whole parameter block at 01 00 00 00.
constexpr ULONG kWholeBlockAddress = 0x01000000;
constexpr ULONG kWholeBlockDataBytes = 59;

// One message under construction; at most 72 bytes.
struct ExclusiveMessage
{
    UCHAR bytes[kExclusiveMaxBytes];
    ULONG length;
};

// Starts a message: header, command and address (most significant byte first).
void ExclusiveBegin(ExclusiveMessage* message, UCHAR command, ULONG address);
// Appends one data byte (its low 7 bits; every byte between F0 and F7 is below 0x80).
void ExclusivePutByte(ExclusiveMessage* message, ULONG value);
// Appends the low `count` nibbles of a value, most significant first.
void ExclusivePutNibbles(ExclusiveMessage* message, ULONG value, ULONG count);
// Ends a message: checksum over address and data, then F7.
void ExclusiveEnd(ExclusiveMessage* message);

// (0 - the sum of the bytes) & 0x7F.
UCHAR ExclusiveChecksum(const UCHAR* bytes, ULONG count);
// Reads `count` nibbles, most significant first.
ULONG ExclusiveReadNibbles(const UCHAR* bytes, ULONG count);
// Whether the message starts with the configured six-byte header.
BOOLEAN ExclusiveHeaderMatches(const UCHAR* bytes, ULONG length);
