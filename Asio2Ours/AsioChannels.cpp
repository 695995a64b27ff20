// The session's channels as one device (the units' channels one after the other), their names,
// and the control-panel launch from this library's own folder.
#include "Asio2Ours/AsioBuild.h"
#include "Asio2Ours/AsioOurs.h"
#include "Asio2Ours/ClassFactory.h"

#include <stdio.h>
#include <string.h>

namespace {

// Name formats by channel within the unit; the outputs have the first four.
constexpr const char* kInputNames[] = {"%s1-2", "%s1-2(2)", "%s3-4", "%s3-4(4)", "%sMAIN", "%sMAIN(R)"};
constexpr const char* kOutputNames[] = {"%s1-2", "%s1-2(2)", "%s3-4", "%s3-4(4)"};

// The folder this library was loaded from, without the closing backslash; FALSE when the loader
// cannot say or the path does not fit (a cut path could name another folder).
BOOL LibraryFolder(char* folder, DWORD size)
{
    DWORD length = GetModuleFileNameA(moduleInstance, folder, size);
    if (length == 0 || length >= size) {
        return FALSE;
    }
    char* slash = strrchr(folder, '\\');
    if (slash == nullptr) {
        return FALSE;
    }
    *slash = '\0';
    return TRUE;
}

} // namespace

ASIOError AsioOurs::getChannels(LONG* numInputChannels, LONG* numOutputChannels)
{
    if (numInputChannels == nullptr || numOutputChannels == nullptr) {
        return Store(HasUnits() ? ASE_InvalidParameter : ASE_NotPresent);
    }
    if (!HasUnits()) {
        *numInputChannels = *numOutputChannels = 0;
        return Store(ASE_NotPresent);
    }
    *numInputChannels = static_cast<LONG>(unitSet.inputsPerUnit * unitSet.unitCount);
    *numOutputChannels = static_cast<LONG>(unitSet.outputsPerUnit * unitSet.unitCount);
    return Store(ASE_OK);
}

ASIOError AsioOurs::getChannelInfo(ASIOChannelInfo* info)
{
    if (!HasUnits()) {
        return Store(ASE_NotPresent);
    }
    if (info == nullptr) {
        return Store(ASE_InvalidParameter);
    }
    const bool input = info->isInput != ASIOFalse;
    const ULONG total = (input ? unitSet.inputsPerUnit : unitSet.outputsPerUnit) * unitSet.unitCount;
    if (info->channel < 0 || static_cast<ULONG>(info->channel) >= total) {
        return Store(ASE_InvalidParameter);
    }
    const ULONG channel = static_cast<ULONG>(info->channel);
    const ULONG* created = input ? unitSet.inputCreated : unitSet.outputCreated;
    info->isActive = channel < kAsioMaxChannels && created[channel] != 0 ? ASIOTrue : ASIOFalse;
    info->channelGroup = 0;
    const ULONG bytes = ChannelSampleBytes();
    info->type = bytes == 3 || bytes == 4 ? ASIOSTInt32LSB : ASIOSTInt16LSB;

    ULONG slot = 0;
    ULONG unitChannel = 0;
    if (unitSet.MapChannel(input ? TRUE : FALSE, info->channel, &slot, &unitChannel)) {
        const ULONG count = input ? sizeof(kInputNames) / sizeof(kInputNames[0])
                                  : sizeof(kOutputNames) / sizeof(kOutputNames[0]);
        if (unitChannel < count) {
            char prefix[16] = "";
            if (slot != 0) {
                snprintf(prefix, sizeof(prefix), "(%d) ", static_cast<int>(slot + 1));
            }
            const char* format = input ? kInputNames[unitChannel] : kOutputNames[unitChannel];
            snprintf(info->name, sizeof(info->name), format, prefix);
        }
    }
    return Store(ASE_OK);
}

ASIOError AsioOurs::controlPanel()
{
    char arguments[64];
    FormatPanelArguments(arguments, sizeof(arguments));
    // The program is named by its full path: a bare name would be looked for in the host
    // program's folder and the current folder before the system's, where anyone could put one.
    char folder[MAX_PATH];
    char command[MAX_PATH + 96];
    int length = -1;
    if (LibraryFolder(folder, sizeof(folder))) {
        length = snprintf(command, sizeof(command), "\"%s\\%s\" %s", folder, kPanelProgram, arguments);
    }
    UINT started = 0;
    if (length > 0 && static_cast<size_t>(length) < sizeof(command)) {
        started = WinExec(command, SW_SHOW);
    } else {
        // Nowhere to start it from: nothing is searched for, and the box names the program.
        snprintf(command, sizeof(command), "%s %s", kPanelProgram, arguments);
    }
    if (started < 32) {
        // The host has no way to show why: say which program did not start.
        MessageBoxA(nullptr, command, nullptr, MB_OK);
    }
    return Store(ASE_OK);
}
