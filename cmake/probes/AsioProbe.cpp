// Compile check of the ASIO interface declaration in the Windows build: a host's calls through
// every IASIO slot and the callbacks, so that the declaration compiles with the toolchain's
// headers and its layouts hold for the image's width.
#include "Platform/Asio/AsioInterface.h"

namespace AsioProbe {

ASIOError DriveOnce(IASIO* driver, ASIOCallbacks* callbacks)
{
    char name[32] = {};
    char message[124] = {};
    LONG inputs = 0, outputs = 0, inLatency = 0, outLatency = 0, minSize = 0, maxSize = 0, preferred = 0,
         granularity = 0, sources = 1;
    ASIOSampleRate rate = 0;
    ASIOClockSource clocks[1] = {};
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    ASIOChannelInfo info = {};
    ASIOBufferInfo buffers[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
    if (!driver->init(nullptr)) {
        driver->getErrorMessage(message);
        return ASE_NotPresent;
    }
    driver->getDriverName(name);
    driver->getDriverVersion();
    driver->getChannels(&inputs, &outputs);
    driver->getLatencies(&inLatency, &outLatency);
    driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    driver->canSampleRate(48000.0);
    driver->getSampleRate(&rate);
    driver->setSampleRate(rate);
    driver->getClockSources(clocks, &sources);
    driver->setClockSource(0);
    driver->getChannelInfo(&info);
    ASIOError result = driver->createBuffers(buffers, 2, preferred, callbacks);
    driver->start();
    driver->getSamplePosition(&position, &stamp);
    driver->outputReady();
    driver->future(kAsioCanInputMonitor, nullptr);
    driver->stop();
    driver->disposeBuffers();
    driver->controlPanel();
    driver->Release();
    return result;
}

} // namespace AsioProbe
