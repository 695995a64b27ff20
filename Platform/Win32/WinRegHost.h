// Where the user-mode registry's predefined roots lie in the machine's registry, for tests and the
// simulation that preset or read values with Platform/Nt/RegistryHost.h.
#pragma once

#include "Platform/Nt/HostOnly.h"

namespace Platform {

// HKEY_CURRENT_USER: the one user of the simulated machine.
constexpr const char* kCurrentUserKeyPath = "\\Registry\\User\\S-1-5-21-1000-1000-1000-1001";
// HKEY_CLASSES_ROOT: the machine's class registrations (no per-user classes are merged in).
constexpr const char* kClassesRootKeyPath = "\\Registry\\Machine\\SOFTWARE\\Classes";

} // namespace Platform
