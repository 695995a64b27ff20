// ShellExecute (shell32): on the host every request is recorded for the test and nothing is
// started; the answer is the documented success value (greater than 32).
#pragma once

#include "Platform/Win32/WinUser.h"

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, INT nShowCmd);
#define ShellExecute ShellExecuteW
