// The kernel-mode platform as the host build provides it: the NT kernel core, the executive,
// the object manager, threads, the run-time library, memory descriptors, the registry, the
// I/O manager, debug output, the annotations of driver entry points, and USBD (Platform/Usb).
#pragma once

#include "Platform/Nt/NtTypes.h"
#include "Platform/Nt/NtStatus.h"
#include "Platform/Nt/DriverSpecs.h"
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/Ex.h"
#include "Platform/Nt/Ob.h"
#include "Platform/Nt/Ps.h"
#include "Platform/Nt/Rtl.h"
#include "Platform/Nt/Mm.h"
#include "Platform/Nt/Registry.h"
#include "Platform/Nt/Io.h"
#include "Platform/Nt/Dbg.h"
#include "Platform/Usb/Usb.h"
#include "Platform/PortCls/PortCls.h"
