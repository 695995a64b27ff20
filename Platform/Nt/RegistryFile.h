// The registry's file on the machine's disk: a text file, one key or value per line, each line
// carrying a checksum, so that a damaged file still yields every line that is intact.
//
//   SIMREG 1
//   key "\Registry\Machine\SOFTWARE\Vendor" class "Text" ~1A2B3C4D
//   value "Count" 4 =05000000 ~0E1F2A3B
//
// Strings are quoted; a UTF-16 unit outside printable ASCII, and '"' and '%', is written as %XXXX.
// A value belongs to the key line above it. Data is hexadecimal. "~" and eight hexadecimal
// digits end each key and value line: the CRC-32 of the line before " ~".
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/RegistryStore.h"

#include <string>
#include <string_view>

namespace Platform::Registry {

// The non-volatile keys below root, parents before their subkeys. Called under the store lock.
std::string SerializeRegistry(const Key& root);

struct LoadReport
{
    size_t keys = 0;
    size_t values = 0;
    size_t skippedLines = 0;
};

// Adds what the text holds to the store (under the store lock): keys and values of every intact
// line. A damaged key line drops the values that follow it up to the next intact key line.
LoadReport ParseRegistryFile(std::string_view text, Store& store);

} // namespace Platform::Registry
