// The host build's <shellapi.h>.
#pragma once
#include "Platform/Win32/ShellApi.h"
