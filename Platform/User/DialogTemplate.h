// Reading dialog templates: the documented layouts of DLGTEMPLATE with DLGITEMTEMPLATE items and
// of DLGTEMPLATEEX with DLGITEMTEMPLATEEX items (each item on a DWORD boundary; class, menu and
// title either a string or 0xFFFF and an ordinal).
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"

#include <string>
#include <vector>

namespace User {

// A string or an ordinal, as the templates hold them.
struct NameOrOrdinal
{
    bool isOrdinal = false;
    WORD ordinal = 0;
    std::u16string text;
};

struct DialogItem
{
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    NameOrOrdinal cls;
    NameOrOrdinal title;
    std::vector<uint8_t> creationData;
};

struct DialogTemplate
{
    bool extended = false;
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu;
    NameOrOrdinal cls;
    std::u16string title;
    bool hasFont = false;
    WORD pointSize = 0;
    WORD weight = 0;
    bool italic = false;
    std::u16string face;
    std::vector<DialogItem> items;
};

// Reads a template; false when it is malformed (an unknown version or signature).
bool ParseDialogTemplate(const void* data, DialogTemplate* out);
// The class name of a predefined control ordinal (0x0080 Button ... 0x0085 ComboBox).
std::u16string PredefinedClass(WORD ordinal);

// Dialog base units of a template's font: the average character width and the character height
// in pixels at 96 DPI.
SIZE DialogBaseUnits(WORD pointSize);

} // namespace User
