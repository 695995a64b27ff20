// Pool tags of the kernel driver's allocations, one per kind, so that a leak names its owner.
#pragma once

#include "KernelApi.h"

// A tag reads as its four characters in a pool dump (the first character in the low byte).
constexpr ULONG MakePoolTag(char a, char b, char c, char d)
{
    return (ULONG)(UCHAR)a | ((ULONG)(UCHAR)b << 8) | ((ULONG)(UCHAR)c << 16) | ((ULONG)(UCHAR)d << 24);
}

constexpr ULONG kTagSettings = MakePoolTag('V', 'x', 'S', 't');   // GlobalSettings
constexpr ULONG kTagRegistry = MakePoolTag('V', 'x', 'R', 'g');   // registry path and queries
constexpr ULONG kTagAdapter = MakePoolTag('V', 'x', 'A', 'd');    // AdapterObject
constexpr ULONG kTagHandle = MakePoolTag('V', 'x', 'F', 'o');     // a port class device file's unit
constexpr ULONG kTagHostName = MakePoolTag('V', 'x', 'H', 'n');   // host controller name request
constexpr ULONG kTagDescriptor = MakePoolTag('V', 'x', 'D', 's'); // device and configuration descriptors
constexpr ULONG kTagUrb = MakePoolTag('V', 'x', 'U', 'r');        // URBs
constexpr ULONG kTagInterface = MakePoolTag('V', 'x', 'I', 'f');  // interface-information copies
constexpr ULONG kTagTransfer = MakePoolTag('V', 'x', 'T', 'r');   // transfer buffers
constexpr ULONG kTagCommon = MakePoolTag('P', 'c', 'C', 'r');     // AdapterCommon, as port class objects
constexpr ULONG kTagStatus = MakePoolTag('V', 'x', 'S', 'p');     // status packet and rate request data
constexpr ULONG kTagMidiRing = MakePoolTag('V', 'x', 'M', 'c');   // MIDI capture rings
constexpr ULONG kTagMiniport = MakePoolTag('P', 'c', 'C', 'r');   // port class miniports
constexpr ULONG kTagStream = MakePoolTag('P', 'c', 'N', 'w');     // port class streams
