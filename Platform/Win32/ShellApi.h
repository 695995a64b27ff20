// ShellExecute (shell32): on the host every request is recorded for the test and nothing is
// started; the answer is a success value (greater than 32) when the file is on the machine's disk
// (Platform::AddMachineFile), SE_ERR_FNF otherwise.
#pragma once

#include "Platform/Win32/WinUser.h"

#define SE_ERR_FNF 2

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, INT nShowCmd);
#define ShellExecute ShellExecuteW
