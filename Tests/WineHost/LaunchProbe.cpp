// A stand-in for a program that another one starts, for scripts/wine-asio-check.sh: copied under
// the name of the program to be started into several folders, each copy that runs writes its
// command line into a file beside itself named after it ("<program file>.started") and ends. The
// files that appear tell which copies were started and with what.
#include <windows.h>

#include <stdio.h>
#include <string.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    char path[MAX_PATH + 16] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return 1;
    }
    strcat(path, ".started");
    FILE* marker = fopen(path, "w");
    if (marker == nullptr) {
        return 1;
    }
    fprintf(marker, "%s\n", GetCommandLineA());
    fclose(marker);
    return 0;
}
