// The unit set and streaming thread of the ASIO driver object: finds the units and registers
// them with the kernel driver, keeps their slots and the session values, reacts to their loss,
// makes and maps the buffers, and runs the buffer switches on the period event.
//
// AsioOurs (the IASIO object) owns one CAsioTh as unitSet and calls, besides the constructor,
// Discover() at its construction and CloseUnits() at its destruction, reads the public fields, and
// uses MapChannel. Its streaming operations (createBuffers, disposeBuffers, start, stop,
// getSamplePosition) are defined with the buffers and the streaming thread (AsioBuffers.cpp,
// AsioStreaming.cpp) over the helpers below. The unit set uses the object's public fields and its
// RequestReset() and OutputLeadFrames().
#pragma once

#include "Asio2Ours/HostExport.h"

#include "Asio2Ours/DevOne.h"
#include "Asio2Ours/UsrThread.h"

class AsioOurs;

constexpr ULONG kAsioSlots = 8;     // slots 4-7 are never opened
constexpr ULONG kAsioUnitSlots = 4; // units 1-4
constexpr ULONG kAsioMaxFrames = 16384;
constexpr ULONG kAsioMaxChannels = 512;
constexpr ULONG kSessionEvents = 10; // unit events of slots 0-7, status, period
constexpr ULONG kStatusEventIndex = 8;
constexpr ULONG kPeriodEventIndex = 9;

class ASIO_HOST_EXPORT CAsioTh : public CUsrThread
{
public:
    explicit CAsioTh(AsioOurs* parent);
    ~CAsioTh(); // frees any blocks still held

    // ---- Units (discovery, loss, closing).
    BOOL Discover();   // FALSE: the object serves no unit
    void CloseUnits(); // unregisters and closes every unit, stops the thread
    void Stop();       // ends the thread and closes the twelve events
    // (direction, host channel) to (slot, channel within the unit); FALSE when no unit has it.
    BOOL MapChannel(BOOL isInput, LONG channel, ULONG* slot, ULONG* unitChannel) const;
    // The loss handler moves the master on the streaming thread while host threads read it:
    // read and written whole.
    CDevOne* Master() const
    {
        return (CDevOne*)InterlockedCompareExchangePointer((PVOID volatile*)&master, nullptr, nullptr);
    }
    BOOL MasterOpen() const { return Master() != nullptr && Master()->IsOpen(); }

    // ---- Buffers and streaming, for the object's streaming operations.
    // Makes and maps every unit's blocks for the frames; FALSE (nothing kept) on failure.
    BOOL MakeBlocks(LONG frames);
    void ReleaseAllBlocks();        // unmaps and frees every unit's blocks
    void StartSequence();           // rings preset, first buffer switch; the start requests are the object's
    void StopSequence();            // detaches every unit and resets its header
    void BufferSwitch(BOOL silent); // under the object's callbackLock
    // The channel's buffer half h in its unit's private block.
    BYTE* HalfAddress(ULONG slot, ULONG unitChannel, ULONG half) const;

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
    ULONG periodReadings = 0; // positions read since the start; under the object's callbackLock

protected:
    DWORD Run() override;

private:
    BOOL CreateSessionEvents();
    BOOL OpenMaster();
    BOOL JoinUnits(const HostNameBlock& masterName);
    void FailDiscovery();
    void SendSessionInfo(ULONG busTimeFlag);
    void OnUnitLost(ULONG slot);
    void LoseUnit(ULONG slot); // under unitsLock
    void OnStatus();
    void OnPeriod();
    void ResetUnitHeader(CDevOne& unit); // the header under the object's callbackLock
    ULONG MasterClientPeriod() const;
    // Periods the kernel driver's period time shows beyond what its period index counts since the
    // last reading: whole rings gone round while the host was late, or a low-latency halt.
    uint64_t PeriodsMissed(const PositionBlock& now) const;
    void SkipPeriods(uint64_t periods); // counts them into the position and its stamp
    BOOL AdvanceClientPeriods();

    // Held by the loss handler and by CloseUnits around the registrations and handles they change.
    CRITICAL_SECTION unitsLock;

    void CopyInputs(ULONG half);
    void CopyOutputs(ULONG half);
};
