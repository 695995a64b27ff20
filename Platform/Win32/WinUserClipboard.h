// The clipboard of the window system: one per machine, opened by one thread at a time, holding
// data by format. <windows.h> includes it; its blocks come from GlobalAlloc (WinGlobal.h).
#pragma once

#include "Platform/Win32/WinGlobal.h"
#include "Platform/Win32/Windows.h"

// ---- Clipboard -----------------------------------------------------------------------------

#define CF_TEXT        1
#define CF_OEMTEXT     7
#define CF_UNICODETEXT 13

#define WM_CUT   0x0300
#define WM_COPY  0x0301
#define WM_PASTE 0x0302
#define WM_CLEAR 0x0303

#define ERROR_CLIPBOARD_NOT_OPEN 1418L

// Fails (ERROR_ACCESS_DENIED) while another thread has the clipboard open. The window becomes
// the owner only at EmptyClipboard.
BOOL OpenClipboard(HWND hWndNewOwner);
// ERROR_CLIPBOARD_NOT_OPEN unless the calling thread has it open. Blocks the caller handed to
// SetClipboardData and those GetClipboardData answered are freed here.
BOOL CloseClipboard(void);
// Drops every format; the window that opened the clipboard becomes its owner (none when it was
// opened with NULL, and SetClipboardData then fails).
BOOL EmptyClipboard(void);
// hMem: a GlobalAlloc block, which the system owns from now on (readable until CloseClipboard).
// NULL (delayed rendering) is not provided: it fails with ERROR_CALL_NOT_IMPLEMENTED.
HANDLE SetClipboardData(UINT uFormat, HANDLE hMem);
// A movable block of the calling process that the clipboard owns: valid until CloseClipboard,
// EmptyClipboard or SetClipboardData of the format. CF_TEXT and CF_UNICODETEXT are converted
// into each other when only one of them is held.
HANDLE GetClipboardData(UINT uFormat);
BOOL IsClipboardFormatAvailable(UINT format);
HWND GetClipboardOwner(void);
HWND GetOpenClipboardWindow(void);
