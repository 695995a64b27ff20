// What the panel reads from and writes to the registry outside the device: its profile values
// (under HKCU\Software\Varnel\<application name>) and the installation's product information
// key with the README folder, the version and the copyright line; the README command.
#pragma once

#include <afxwin.h>

// The model name the program's texts are built with.
constexpr const wchar_t* kModelName = L"TALO-STATION";

// Profile values (empty section) and their defaults.
constexpr const wchar_t* kProfileAlwaysTop = L"AlwaysTop";
constexpr const wchar_t* kProfilePlacement = L"WindowPlacement";
constexpr const wchar_t* kProfileShowWarn = L"ShowWarnSilence";

// "ShowWarnSilence" (default 1) as a flag, and its writing (1 or 0).
bool ProfileShowWarning();
void WriteProfileShowWarning(bool show);

// A string value of the product information key; false when it is missing, unreadable or
// 360 bytes or longer. name null: the key's default value.
bool ReadProductInfo(LPCWSTR name, CString& value);

// The README's full path (folder of the product key joined with string 32940), or empty.
CString ReadmePath();
// The path is not empty and names a file that is not a directory.
bool ReadmeExists();
// Opens the README with the shell when it exists.
void ShowReadme();
