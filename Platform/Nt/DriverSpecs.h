// The annotations that kernel code carries on its entry points (the IRQL a routine runs at, the
// routine type it implements), and PAGED_CODE() at the top of pageable routines. The annotations
// are for static analysis and compile to nothing; PAGED_CODE() reports a pageable routine
// entered above APC_LEVEL through the verifier, as a checked kernel would assert.
#pragma once

#include "Platform/Nt/NtTypes.h"
#include "Platform/Nt/VerifierReport.h"

#define _IRQL_requires_(irql)
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_requires_same_
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _Function_class_(name)
#define _Use_decl_annotations_

namespace Platform {

// Reports a pageable routine entered above APC_LEVEL.
void CheckPagedCode(PLATFORM_WHERE);

} // namespace Platform

#define PAGED_CODE() ::Platform::CheckPagedCode()
