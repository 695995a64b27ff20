// kernel32's libraries and programs as user mode calls them: loading a library by its file name,
// its exports, the DllMain contract, the system directory, program starts (WinExec), ANSI/wide
// string comparison and debugger output.
#pragma once

#include "Platform/Win32/Windows.h"

typedef INT_PTR(WINAPI* FARPROC)();

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3

#define ERROR_BAD_FORMAT      11L
#define ERROR_PROC_NOT_FOUND  127L
#define ERROR_BAD_EXE_FORMAT  193L
#define ERROR_DLL_INIT_FAILED 1114L

// The name is a full path, or a file name searched for in the system directory and then the
// Windows directory. A library already loaded in the process is counted again. Its DllMain is
// called with DLL_PROCESS_ATTACH on the first load; FALSE fails the load (ERROR_DLL_INIT_FAILED).
// A library of the other width fails with ERROR_BAD_EXE_FORMAT, a missing one with
// ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// The last FreeLibrary calls DllMain with DLL_PROCESS_DETACH and unloads the library.
BOOL FreeLibrary(HMODULE hLibModule);
// By name, or by ordinal (MAKEINTRESOURCEA). ERROR_PROC_NOT_FOUND when not exported.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Thread notifications are never sent on this machine; the call checks the module handle.
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
// The full path of a loaded library (NULL: not served; ERROR_MOD_NOT_FOUND). Truncates as
// Windows does: the result is cut to nSize - 1 characters with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// The system directory as the calling process sees it (a 32-bit process: SysWOW64), without a
// trailing backslash. Answers its length; when uSize is too small, the size needed (with the null).
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);

// Starts the program that the command line names (searched as LoadLibraryW searches, with ".exe"
// added when the name has no extension). Above 31 when started; ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND or ERROR_BAD_FORMAT (a file that is no program) otherwise. The start is
// recorded for the test; nothing runs.
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow);

// Comparison without regard to case (the ANSI form through the ANSI code page).
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
int lstrlenW(LPCWSTR lpString);
int lstrlenA(LPCSTR lpString);

// Text for an attached debugger: written to the machine's debug log.
void OutputDebugStringW(LPCWSTR lpOutputString);
void OutputDebugStringA(LPCSTR lpOutputString);
