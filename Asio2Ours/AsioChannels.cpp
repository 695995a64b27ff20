// The session's channels as one device (the units' channels one after the other), their names,
// and the control-panel launch.
#include "Asio2Ours/AsioBuild.h"
#include "Asio2Ours/AsioOurs.h"

#include <stdio.h>

namespace {

// Name formats by channel within the unit; the outputs have the first four.
constexpr const char* kInputNames[] = {"%s1-2", "%s1-2(2)", "%s3-4", "%s3-4(4)", "%sMAIN", "%sMAIN(R)"};
constexpr const char* kOutputNames[] = {"%s1-2", "%s1-2(2)", "%s3-4", "%s3-4(4)"};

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
    info->type = unitSet.bytesPerSample == 3 || unitSet.bytesPerSample == 4 ? ASIOSTInt32LSB : ASIOSTInt16LSB;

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
    char command[kPanelCommandBytes];
    FormatPanelCommand(command, sizeof(command));
    if (WinExec(command, SW_SHOW) < 32) {
        // The host has no way to show why: say which program did not start.
        MessageBoxA(nullptr, command, nullptr, MB_OK);
    }
    return Store(ASE_OK);
}
