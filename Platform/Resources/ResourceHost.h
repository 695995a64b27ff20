// Host-only: the compiled resource file (.res) that stands for a program image's resources. The
// host build has no PE image: it loads the same .res that the Windows build links into its image
// and serves FindResourceW, LoadStringW and the rest from it.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/WinResource.h"

#include <string>
#include <vector>

namespace Platform {

// One resource record of a .res file, as parsed.
struct ResourceId
{
    bool isId = true;
    WORD id = 0;
    std::u16string text; // upper case, when !isId
};

struct ResourceRecord
{
    ResourceId type;
    ResourceId name;
    WORD language = 0;
    const BYTE* data = nullptr;
    DWORD size = 0;
};

// Parses the bytes of a .res file: the records of a resource header (sizes, type, name, language)
// each followed by its data, both DWORD-aligned. False with a reason on a malformed file.
bool ParseResFile(const std::vector<BYTE>& bytes, std::vector<ResourceRecord>* records, std::string* error);

// Loads a .res file as a module named fileName (the image's file name, e.g. L"VXDP4420.exe").
// Null on failure, with the reason in *error.
HMODULE LoadResourceModule(const std::string& path, const std::u16string& fileName, std::string* error);
// Releases a module loaded above; its handles, resources and strings become invalid.
void UnloadResourceModule(HMODULE module);
// GetModuleHandleW(NULL) answers this module (the program's own image); null for none.
void SetMainResourceModule(HMODULE module);
// The records of a loaded module in file order (the gallery and tests walk them).
const std::vector<ResourceRecord>& ResourceRecords(HMODULE module);

// The user's and the system's default UI language (both English (US) until set).
void SetDefaultUILanguages(LANGID user, LANGID system);

} // namespace Platform
