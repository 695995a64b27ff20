// The kernel-mode platform as the Windows build provides it: the toolchain's kernel, port
// class, KS and USB headers, included in a working order, plus the few names they lack in
// C++. Included only through Sys/sysw10/KernelApi.h.
#pragma once

#if !defined(_WIN64)
#error "The kernel driver is a 64-bit deliverable"
#endif

// winnt.h is not part of a kernel build, but basetyps.h (port class's COM interfaces) uses
// these two in C++ interface declarations.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW
#endif

// wdm.h defines InterlockedBitTestAndSet/Reset after including intrin.h, which already has;
// C++ rejects the second definition, so intrin.h is told to leave them to wdm.h.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <ntddk.h>

// Without optimisation GCC defines __NO_INLINE__, and mingw then turns ntstrsafe's inline
// routines into calls to a user-mode library; the kernel needs them inline in every build.
#pragma push_macro("__CRT__NO_INLINE")
#undef __CRT__NO_INLINE
#include <ntstrsafe.h>
#pragma pop_macro("__CRT__NO_INLINE")

// ksmedia.h declares a TCHAR member; a kernel build has no tchar.h, and without UNICODE the
// type is char.
typedef char TCHAR;

// portcls.h's WaveRT interfaces name these, but the toolchain's ksmedia.h never declares them;
// nothing here uses WaveRT, so incomplete types are enough.
typedef struct _KSRTAUDIO_HWLATENCY KSRTAUDIO_HWLATENCY;
typedef struct _KSRTAUDIO_HWREGISTER KSRTAUDIO_HWREGISTER;

#include <portcls.h>
// The standard unknown (CUnknown) of port class drivers. Its header's own allocation operators
// would collide with the driver's pool new (Sys/sysw10/PoolNew.h); StdUnknown.cpp implements
// CUnknown and the operator delete of its deleting destructor.
#define _NEW_DELETE_OPERATORS_
#include <stdunk.h>
#include <ks.h>
#include <ksmedia.h>

// usbioctl.h (included by usbdi.h) names a node-type enumerator UsbDevice at global scope, which
// would hide the driver's class of that name; the driver never uses the enumerator.
#define UsbDevice UsbDeviceNodeType
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>
#undef UsbDevice
// usbdlib.h declares USBD's exports without C linkage in C++.
extern "C" {
#include <usbdlib.h>
}
#include <usbbusif.h>

// A process's exit status (STATUS_PENDING while it runs), which the toolchain's headers lack;
// declared from its documentation, imported from the toolchain's ntoskrnl library.
extern "C" NTKERNELAPI NTSTATUS NTAPI PsGetProcessExitStatus(PEPROCESS Process);

// The no-execute flag of a system mapping's priority argument (Windows 8 and later).
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif
