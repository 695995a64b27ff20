// The gallery's dialogs, drawn by the window system from the .res templates.
#pragma once

#include "Platform/Resources/ResourceHost.h"

#include <string>

namespace Gallery {

// Creates each dialog template of the module, fills in its texts from the string table of the
// thread's language, and saves it as dialog-<id><suffix>.png. The count written, or -1 when a
// window cannot be saved; a dialog the window system cannot create is skipped with a message.
int WriteEveryDialog(HMODULE module, const std::string& folder, const std::string& suffix);

} // namespace Gallery
