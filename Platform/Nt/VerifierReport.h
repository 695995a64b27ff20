// The one part of the verifier that the platform's public headers need: the caller's source
// location that routines take as a defaulted last parameter, and the report of a broken rule
// that inline routines make. The rest (handlers, scopes) is host-only, in VerifierHost.h.
#pragma once

#include <source_location>

namespace Platform {

// Reports a broken rule. Does not return unless the installed handler returns.
void VerifierFail(const char* rule, const char* detail, const std::source_location& where);

} // namespace Platform

#define PLATFORM_WHERE const std::source_location& where = std::source_location::current()
