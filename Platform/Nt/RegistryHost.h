// The registry of the current machine as the simulation and tests reach it: preset and read
// values by path, without handles. Paths are absolute registry paths
// ("\Registry\Machine\SYSTEM\..."), names are UTF-8; both are matched without regard to case.
// These calls take no IRQL and may be made from any thread while the machine exists.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Registry.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

struct RegistryValue
{
    ULONG type = 0;
    std::vector<UCHAR> data;
};

// Creates the key and every missing key above it (non-volatile unless asked, in which case only
// the missing keys are made volatile). False when the path is refused.
bool CreateRegistryKey(std::string_view path, bool isVolatile = false);
bool RegistryKeyExists(std::string_view path);
// Deletes the key with all its subkeys; open handles to them answer STATUS_KEY_DELETED.
bool DeleteRegistryKey(std::string_view path);
// Names of the subkeys, in enumeration order.
std::vector<std::string> RegistrySubkeys(std::string_view path);

// Set a value, creating the key (and the keys above it) when missing.
bool SetRegistryValue(std::string_view path, std::string_view name, ULONG type, const void* data,
                      size_t size);
bool SetRegistryValue(std::string_view path, std::string_view name, ULONG type,
                      const std::vector<UCHAR>& data);
bool SetRegistryDword(std::string_view path, std::string_view name, ULONG value);
// Stores the text as UTF-16 with its terminator (REG_SZ unless another string type is given).
bool SetRegistryString(std::string_view path, std::string_view name, std::string_view text,
                       ULONG type = REG_SZ);

std::optional<RegistryValue> GetRegistryValue(std::string_view path, std::string_view name);
// The value when it is a REG_DWORD of 4 bytes.
std::optional<ULONG> GetRegistryDword(std::string_view path, std::string_view name);
// The text of a string value (up to its first terminator), as UTF-8.
std::optional<std::string> GetRegistryString(std::string_view path, std::string_view name);
bool DeleteRegistryValue(std::string_view path, std::string_view name);

// Writes the registry to the machine's disk now, as ZwFlushKey does.
bool FlushRegistry();
// Whether a change has not reached the disk yet (the lazy flush writes it a few seconds later).
bool RegistryHasUnwrittenChanges();
// The machine loses its power now: the registry writes nothing any more, neither its pending
// lazy flush nor the shutdown's. Destroy the machine next; a machine booted from the same disk
// directory finds what was written before the cut.
void CutRegistryPower();

} // namespace Platform
