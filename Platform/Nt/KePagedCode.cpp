// PAGED_CODE(): pageable code may only run at or below APC_LEVEL, where a page fault can be
// served.
#include "Platform/Nt/DriverSpecs.h"
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/VerifierHost.h"

#include <string>

namespace Platform {

void CheckPagedCode(const std::source_location& where)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > APC_LEVEL) {
        VerifierFail("PAGED_CODE",
                     std::string("pageable code entered at IRQL ") + std::to_string(irql) + " (" +
                         where.function_name() + ")",
                     where);
    }
}

} // namespace Platform
