// Resources of a program image: module handles, finding, loading and locking a resource, string
// tables, and the user-interface language that picks among a resource's language versions.
// Bitmaps and icons made from resources (LoadBitmapW, LoadImageW, LoadIconW) are GDI and user
// objects; they are declared here and served over the drawing layer.
#pragma once

// Windows.h brings the shared types (WinDefs.h) before the areas; include it, not WinDefs.h alone.
#include "Platform/Win32/Windows.h"

typedef WORD LANGID;

// Language identifiers: the primary language in the low 10 bits, the sublanguage above it.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(l) ((WORD)(l)&0x3ff)
#define SUBLANGID(l)     ((WORD)(l) >> 10)

#define LANG_NEUTRAL    0x00
#define LANG_GERMAN     0x07
#define LANG_ENGLISH    0x09
#define LANG_SPANISH    0x0a
#define LANG_FRENCH     0x0c
#define LANG_ITALIAN    0x10
#define LANG_JAPANESE   0x11
#define LANG_DUTCH      0x13
#define LANG_PORTUGUESE 0x16

#define SUBLANG_NEUTRAL              0x00
#define SUBLANG_DEFAULT              0x01
#define SUBLANG_SYS_DEFAULT          0x02
#define SUBLANG_ENGLISH_US           0x01
#define SUBLANG_ENGLISH_UK           0x02
#define SUBLANG_GERMAN               0x01
#define SUBLANG_SPANISH_MODERN       0x03
#define SUBLANG_FRENCH               0x01
#define SUBLANG_ITALIAN              0x01
#define SUBLANG_DUTCH                0x01
#define SUBLANG_PORTUGUESE_BRAZILIAN 0x01
#define SUBLANG_PORTUGUESE           0x02
#define SUBLANG_JAPANESE_JAPAN       0x01

// Predefined resource types.
#define RT_CURSOR       MAKEINTRESOURCEW(1)
#define RT_BITMAP       MAKEINTRESOURCEW(2)
#define RT_ICON         MAKEINTRESOURCEW(3)
#define RT_MENU         MAKEINTRESOURCEW(4)
#define RT_DIALOG       MAKEINTRESOURCEW(5)
#define RT_STRING       MAKEINTRESOURCEW(6)
#define RT_FONTDIR      MAKEINTRESOURCEW(7)
#define RT_FONT         MAKEINTRESOURCEW(8)
#define RT_ACCELERATOR  MAKEINTRESOURCEW(9)
#define RT_RCDATA       MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON   MAKEINTRESOURCEW(14)
#define RT_VERSION      MAKEINTRESOURCEW(16)
#define RT_MANIFEST     MAKEINTRESOURCEW(24)

// Errors of the resource routines.
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif

// The module that started the process for NULL; otherwise a loaded module by its file name.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// Type and name are MAKEINTRESOURCEW ids or strings (compared without case; "#258" is id 258).
// FindResourceW picks the language version as the thread's user-interface language chooses it;
// so does FindResourceExW for MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), while any other language
// asks for exactly that version.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Obsolete: resources stay loaded with their module. Answers FALSE as Windows does.
BOOL FreeResource(HGLOBAL hResData);

// The string with id uID from the string table of the thread's language. Copies at most
// cchBufferMax - 1 characters and a terminating null, and answers the count copied; with
// cchBufferMax 0, lpBuffer receives a read-only pointer to the (unterminated) string instead.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// The user-interface language: the user's default, the system's default, and the calling
// thread's (the user's default until the thread sets its own; 0 sets it back).
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();
LANGID GetThreadUILanguage();
LANGID SetThreadUILanguage(LANGID LangId);

// ---- Bitmaps and icons made from resources ----------------------------------------------

#define IMAGE_BITMAP 0
#define IMAGE_ICON   1
#define IMAGE_CURSOR 2

#define LR_DEFAULTCOLOR     0x00000000
#define LR_MONOCHROME       0x00000001
#define LR_LOADFROMFILE     0x00000010
#define LR_LOADTRANSPARENT  0x00000020
#define LR_DEFAULTSIZE      0x00000040
#define LR_LOADMAP3DCOLORS  0x00001000
#define LR_CREATEDIBSECTION 0x00002000
#define LR_SHARED           0x00008000

HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);
HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
BOOL DestroyIcon(HICON hIcon);
