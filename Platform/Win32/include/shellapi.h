// The host build's <shellapi.h>.
#include "Platform/Win32/ShellApi.h"
