// The unit set and streaming thread of the ASIO driver object: finds the units and registers
// them with the kernel driver, keeps their slots and the session values, reacts to their loss,
// makes and maps the buffers, and runs the buffer switches on the period event.
//
// AsioOurs (the IASIO object) owns one CAsioTh and calls, besides the constructor:
//   Discover() at its construction, CloseAll() at its destruction;
//   CreateBuffers, DisposeBuffers, Start, StopStreaming, GetSamplePosition for the IASIO
//   operations of the same names (the object answers ASE_NotPresent itself while unitCount is 0
//   and stores the answers in lastResult);
//   MapChannel for getChannelInfo and the input-monitor request; the public fields.
// CAsioTh in turn uses these members of AsioOurs (it is its friend): positionLock, callbackLock,
// apiLock, flagsLock, started, callbacks, bufferSize, samplePosition, positionAtSwitch,
// driverPeriodTime, systemTime, driverPeriodIndex, bufferIndex, settings (the SettingsRequest of
// IOCTL_SETTINGS_GET), lastResult, rateChangedWhileLive, sizeMismatch, buffersLive, resetPending,
// and the operations ResetRequest() (the reset request to the host) and OutputLeadFrames() (the
// frames the output rings start ahead: the low-latency table value or the formula's second
// result).
#pragma once

#include "Asio2Ours/DevOne.h"
#include "Asio2Ours/UsrThread.h"

#include "Platform/Asio/AsioInterface.h"

class AsioOurs;

constexpr ULONG kAsioSlots = 8;     // slots 4-7 are never opened
constexpr ULONG kAsioUnitSlots = 4; // units 1-4
constexpr ULONG kAsioMaxFrames = 16384;
constexpr ULONG kAsioMaxChannels = 512;
constexpr ULONG kSessionEvents = 10; // unit events of slots 0-7, status, period
constexpr ULONG kStatusEventIndex = 8;
constexpr ULONG kPeriodEventIndex = 9;

class CAsioTh : public CUsrThread
{
public:
    explicit CAsioTh(AsioOurs* parent);
    ~CAsioTh(); // frees any blocks still held

    // ---- Units (discovery, loss, closing).
    BOOL Discover(); // FALSE: the object serves no unit
    void CloseAll(); // unregisters and closes every unit, stops the thread
    void Stop();     // ends the thread and closes the twelve events
    // (direction, host channel) to (slot, channel within the unit); FALSE when no unit has it.
    BOOL MapChannel(BOOL isInput, LONG channel, ULONG* slot, ULONG* unitChannel) const;
    CDevOne* Master() const { return master; }
    BOOL MasterOpen() const { return master != nullptr && master->IsOpen(); }

    // ---- Buffers and streaming (the IASIO operations' bodies).
    ASIOError CreateBuffers(ASIOBufferInfo* infos, LONG count, LONG frames, ASIOCallbacks* hostCallbacks);
    ASIOError DisposeBuffers();
    ASIOError Start();
    ASIOError StopStreaming();
    ASIOError GetSamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp);

    // Session values.
    AsioOurs* parent;
    HANDLE sessionEvents[kSessionEvents];
    HANDLE waitList[2 + kSessionEvents];
    ULONG openFlag[kAsioSlots];
    CDevOne slots[kAsioSlots];
    CDevOne* volatile master = nullptr;
    ULONG inputCreated[kAsioMaxChannels];
    ULONG outputCreated[kAsioMaxChannels];
    ULONG unitCount = 0;
    ULONG inputsPerUnit = 0;
    ULONG outputsPerUnit = 0;
    ULONG bytesPerSample = 2;
    ULONG halfBytes = 0;
    ULONG sessionRate = 44100;

protected:
    DWORD Run() override;

private:
    BOOL CreateSessionEvents();
    BOOL OpenMaster();
    BOOL JoinUnits(const HostNameBlock& masterName);
    void FailDiscovery();
    void SendSessionInfo(ULONG busTimeFlag);
    void OnUnitLost(ULONG slot);
    void OnStatus();
    void OnPeriod();
    ULONG MasterClientPeriod() const;
    BOOL AdvanceClientPeriods();

    BOOL MakeBlocks(LONG frames);
    void ReleaseAllBlocks();
    void StartSequence();
    void StopSequence();
    void BufferSwitch(BOOL silent);
    void CopyInputs(ULONG half);
    void CopyOutputs(ULONG half);
};
