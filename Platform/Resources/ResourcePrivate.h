// Shared by the resource routines' sources.
#pragma once

#include "Platform/Resources/ResourceHost.h"

#include <vector>

namespace Platform {

// The record of (type, name) in the module (null: the program's), in the given language when
// exact, else in the language the thread's user-interface language picks. Null with the last
// error set when there is none.
const ResourceRecord* FindRecord(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD language, bool exact);
// Of a resource's language versions (not empty), the one the thread's UI language picks.
const ResourceRecord* PickLanguageVersion(const std::vector<const ResourceRecord*>& versions);

// Releases the icons made from a module's records, which are about to go with it.
void ForgetModuleIcons(const std::vector<ResourceRecord>& records);

} // namespace Platform
