// The unit set: discovery of the master and the units that join it, their registration with the
// kernel driver, the loss of a unit, the closing of all units, and the streaming thread's loop.
#include "Asio2Ours/AsioTh.h"

#include "Asio2Ours/AsioOurs.h"

#include "Asio2Ours/DriverWidth.h"
#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"

#include <string.h>

CAsioTh::CAsioTh(AsioOurs* owner) : parent(owner)
{
    for (ULONG i = 0; i < kSessionEvents; ++i) {
        sessionEvents[i] = nullptr;
    }
    for (ULONG i = 0; i < 2 + kSessionEvents; ++i) {
        waitList[i] = nullptr;
    }
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        openFlag[i] = 0;
        slots[i].Init(i);
    }
    memset(inputCreated, 0, sizeof(inputCreated));
    memset(outputCreated, 0, sizeof(outputCreated));
    InitializeCriticalSection(&unitsLock);
}

CAsioTh::~CAsioTh()
{
    // A session that was never closed ends here: the thread must not outlive its object.
    if (threadHandle != nullptr) {
        Stop();
    }
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        slots[i].ReleaseBlocks();
    }
    DeleteCriticalSection(&unitsLock);
}

BOOL CAsioTh::CreateSessionEvents()
{
    for (ULONG i = 0; i < kSessionEvents; ++i) {
        if (sessionEvents[i] == nullptr) {
            sessionEvents[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (sessionEvents[i] == nullptr) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

void CAsioTh::Stop()
{
    if (quitEvent != nullptr) {
        SetEvent(quitEvent);
    }
    if (threadHandle != nullptr) {
        WaitForSingleObject(threadHandle, INFINITE);
        CloseHandle(threadHandle);
    }
    threadHandle = nullptr;
    threadId = 0;
    HANDLE* owned[2] = {&quitEvent, &userEvent};
    for (HANDLE* event : owned) {
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
    }
    for (ULONG i = 0; i < kSessionEvents; ++i) {
        if (sessionEvents[i] != nullptr) {
            CloseHandle(sessionEvents[i]);
            sessionEvents[i] = nullptr;
        }
    }
}

BOOL CAsioTh::OpenMaster()
{
    for (ULONG i = 0; i < kAsioUnitSlots; ++i) {
        if (slots[i].Probe() == 0) {
            continue;
        }
        if (slots[i].Open()) {
            master = &slots[i];
            break;
        }
    }
    CDevOne* unit = master;
    if (unit == nullptr) {
        return FALSE;
    }
    sessionRate = unit->ClockRate();
    RateRequest rate = {0, sessionRate, 1};
    unit->Request(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate));
    bytesPerSample = unit->SampleSize();
    ChannelCountBlock counts = {};
    if (unit->Request(IOCTL_DEVICE_GET_CHANNELS, &counts, sizeof(counts))) {
        inputsPerUnit = counts.inputCount;
        outputsPerUnit = counts.outputCount;
    } else {
        inputsPerUnit = 0;
        outputsPerUnit = 0;
    }
    memset(&unit->registration, 0, sizeof(unit->registration));
    unit->registration.isMaster = 1;
    unit->registration.statusEvent = HandleField(sessionEvents[kStatusEventIndex]);
    unit->registration.unitEvent = HandleField(sessionEvents[unit->index]);
    unit->registration.clientThread = HandleField(threadHandle);
    if (!unit->Register()) {
        unit->Unregister();
        unit->ClearRegistration();
        // The refused master's handle is closed too: the failure path closes only registered units.
        unit->Close();
        master = nullptr;
        return FALSE;
    }
    ++unitCount;
    return TRUE;
}

namespace {

BOOL SameHostName(const HostNameBlock& a, const HostNameBlock& b)
{
    if (a.nameBytes != b.nameBytes) {
        return FALSE;
    }
    ULONG bytes = a.nameBytes < sizeof(a.name) ? a.nameBytes : (ULONG)sizeof(a.name);
    return memcmp(a.name, b.name, bytes) == 0;
}

} // namespace

BOOL CAsioTh::JoinUnits(const HostNameBlock& masterName)
{
    ULONG busTime = 0;
    for (ULONG i = master->index + 1; i < kAsioUnitSlots; ++i) {
        if (master->LowLatency() != 0) {
            break;
        }
        CDevOne& candidate = slots[i];
        if (candidate.Probe() == 0 || !candidate.Open()) {
            continue;
        }
        HostNameBlock name = {};
        if (!candidate.Request(IOCTL_DEVICE_GET_HOST_NAME, &name, sizeof(name))) {
            candidate.Close();
            continue;
        }
        BOOL differs = !SameHostName(name, masterName);
        ULONG second = candidate.Probe();
        BOOL joins = (second != 0 && !differs) || (second == 0 && differs);
        if (!joins || candidate.ClockRate() != sessionRate) {
            candidate.Close();
            continue;
        }
        memset(&candidate.registration, 0, sizeof(candidate.registration));
        candidate.registration.unitEvent = HandleField(sessionEvents[i]);
        candidate.registration.clientThread = HandleField(threadHandle);
        if (!candidate.Register()) {
            // Closed here, since the failure path closes only the units that registered.
            candidate.ClearRegistration();
            candidate.Close();
            return FALSE;
        }
        ++unitCount;
        busTime |= differs ? 1 : 0;
    }
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        openFlag[i] = slots[i].IsOpen() ? 1 : 0;
    }
    SendSessionInfo(busTime);
    return TRUE;
}

void CAsioTh::SendSessionInfo(ULONG busTimeFlag)
{
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        if (!slots[i].IsOpen()) {
            continue;
        }
        slots[i].busTimeFlag = busTimeFlag;
        SessionInfoBlock info = {};
        info.unitCount = unitCount;
        info.sampleRate = sessionRate;
        slots[i].Request(IOCTL_ASIO_SET_SESSION_INFO, &info, sizeof(info));
    }
}

BOOL CAsioTh::Discover()
{
    unitCount = 0;
    master = nullptr;
    if (!CreateSessionEvents()) {
        FailDiscovery();
        return FALSE;
    }
    for (ULONG i = 0; i < kSessionEvents; ++i) {
        waitList[2 + i] = sessionEvents[i];
    }
    if (!CUsrThread::Start()) {
        FailDiscovery();
        return FALSE;
    }
    if (!OpenMaster()) {
        FailDiscovery();
        return FALSE;
    }
    HostNameBlock masterName = {};
    SettingsRequest settings = {};
    settings.settings = DefaultUnitSettings();
    if (!master->Request(IOCTL_DEVICE_GET_HOST_NAME, &masterName, sizeof(masterName)) ||
        !master->Request(IOCTL_SETTINGS_GET, &settings, sizeof(settings))) {
        FailDiscovery();
        return FALSE;
    }
    if (!JoinUnits(masterName)) {
        FailDiscovery();
        return FALSE;
    }
    return unitCount > 0 ? TRUE : FALSE;
}

void CAsioTh::FailDiscovery()
{
    if (master != nullptr) {
        for (ULONG i = 0; i < kAsioSlots; ++i) {
            if (slots[i].IsOpen()) {
                slots[i].Unregister();
                slots[i].ClearRegistration();
                slots[i].Close();
            }
        }
    }
    master = nullptr;
    unitCount = 0;
    Stop();
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        openFlag[i] = 0;
    }
}

void CAsioTh::CloseUnits()
{
    // A loss handled meanwhile on the streaming thread could hand the master's registration to a
    // unit already unregistered here (and set the master again): the two go one after the other.
    EnterCriticalSection(&unitsLock);
    if (master != nullptr) {
        for (ULONG i = 0; i < kAsioSlots; ++i) {
            if (slots[i].IsOpen()) {
                slots[i].Unregister();
                slots[i].ClearRegistration();
                slots[i].Close();
            }
        }
        InterlockedExchangePointer((PVOID volatile*)&master, nullptr);
    }
    LeaveCriticalSection(&unitsLock);
    unitCount = 0;
    Stop();
    for (ULONG i = 0; i < kAsioSlots; ++i) {
        openFlag[i] = 0;
    }
}

void CAsioTh::OnUnitLost(ULONG slot)
{
    EnterCriticalSection(&unitsLock);
    LoseUnit(slot);
    LeaveCriticalSection(&unitsLock);
    // The session the host made no longer has this unit's channels (and without the master no
    // buffer switch follows): the host is asked for a reset, as hosts expect of a driver whose
    // device changed. The loss is kept for the object's life: no start streams the session
    // again, and without buffers (no callbacks to ask through yet) createBuffers asks.
    if (parent != nullptr) {
        parent->SetFlag(parent->unitLost, 1);
        parent->RequestReset();
    }
}

void CAsioTh::LoseUnit(ULONG slot)
{
    CDevOne& unit = slots[slot];
    RegisterBlock lost = unit.registration;
    BOOL released = FALSE;
    if (unit.IsOpen()) {
        unit.Request(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0);
        released = unit.Unregister();
    }
    unit.ClearRegistration();
    unit.Close();
    if (Master() == &unit) {
        for (ULONG i = 0; i < kAsioSlots; ++i) {
            if (slots[i].IsOpen()) {
                // The kernel driver keeps the session's status event until an unregister names
                // it. A unit that is gone cannot take it back: the new master carries the
                // master's part of the registration, so that closing the session frees it for
                // the next host (else every later master registration is refused).
                if (!released && lost.isMaster != 0 && lost.statusToken != 0) {
                    slots[i].registration.isMaster = 1;
                    slots[i].registration.statusEvent = lost.statusEvent;
                    slots[i].registration.statusToken = lost.statusToken;
                }
                InterlockedExchangePointer((PVOID volatile*)&master, &slots[i]);
                break;
            }
        }
    }
}

BOOL CAsioTh::MapChannel(BOOL isInput, LONG channel, ULONG* slot, ULONG* unitChannel) const
{
    if (channel < 0) {
        return FALSE;
    }
    ULONG perUnit = isInput ? inputsPerUnit : outputsPerUnit;
    ULONG c = (ULONG)channel;
    for (ULONG i = 0; i < kAsioUnitSlots; ++i) {
        if (openFlag[i] == 0) {
            continue;
        }
        if (c < perUnit) {
            *slot = i;
            *unitChannel = c;
            return TRUE;
        }
        c -= perUnit;
    }
    return FALSE;
}

DWORD CAsioTh::Run()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        waitList[0] = quitEvent;
        waitList[1] = userEvent;
        DWORD result = WaitForMultipleObjects(2 + kSessionEvents, waitList, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            OnQuit();
            return 1;
        }
        if (result >= WAIT_OBJECT_0 + 2 && result <= WAIT_OBJECT_0 + 9) {
            OnUnitLost(result - WAIT_OBJECT_0 - 2);
        } else if (result == WAIT_OBJECT_0 + 10) {
            OnStatus();
        } else if (result == WAIT_OBJECT_0 + 11) {
            OnPeriod();
        }
    }
}
