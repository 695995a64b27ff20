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

// Starts the program that the command line names (".exe" added when the name has no extension).
// A name with a folder is taken as given; a bare name is looked for in the folder of the caller's
// program file, its current folder, the system directory, the 16-bit system directory and the
// Windows directory, in that order. Above 31 when started; ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND or ERROR_BAD_FORMAT (a file that is no program) otherwise. The start is
// recorded for the test; nothing runs.
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow);

// ---- Files on the machine's disk -----------------------------------------------------------

#ifndef MAX_PATH
#define MAX_PATH 260
#endif
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE   0x00000020
#define ERROR_NO_MORE_FILES      18L

typedef struct _WIN32_FIND_DATAW
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// Files and folders of the machine's disk (Platform::AddMachineFile; a folder exists while a file
// lies below it). The last name may hold the wildcards * and ?. INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND when nothing matches; FindNextFileW ends with ERROR_NO_MORE_FILES.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// Comparison without regard to case (the ANSI form through the ANSI code page).
int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
int lstrlenW(LPCWSTR lpString);
int lstrlenA(LPCSTR lpString);

// Text for an attached debugger: written to the machine's debug log.
void OutputDebugStringW(LPCWSTR lpOutputString);
void OutputDebugStringA(LPCSTR lpOutputString);
