// A unit's start, power changes, stop and teardown, and the port class device's requests that
// the driver looks at before port class.
#include "UnitLifecycle.h"
#include "ControlDispatch.h"
#include "DriverGlobals.h"
#include "SettingsRegistry.h"
#include "UnitHandlers.h"
#include "UnitHandles.h"
#include "UsbConfig.h"
#include "UsbPipe.h"

namespace {

constexpr ULONG kIdProductOffset = 10;
constexpr ULONG kSerialNumberOffset = 16;

void SetExtensionAdapter(PDEVICE_OBJECT deviceObject, AdapterObject* adapter)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    ExtensionPartOf(deviceObject)->adapter = adapter;
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
}

void LockDevice(UsbDevice* usbDevice)
{
    KeWaitForSingleObject(&usbDevice->deviceMutex, Executive, KernelMode, FALSE, nullptr);
}

void UnlockDevice(UsbDevice* usbDevice)
{
    KeSetEvent(&usbDevice->deviceMutex, IO_NO_INCREMENT, FALSE);
}

void LockRelease(AdapterObject* adapter)
{
    KeWaitForSingleObject(&adapter->releaseLock, Executive, KernelMode, FALSE, nullptr);
}

void UnlockRelease(AdapterObject* adapter)
{
    KeSetEvent(&adapter->releaseLock, IO_NO_INCREMENT, FALSE);
}

// Whether the scan found a streaming alternate for any rate; entry 0 is the default entry, 0.
bool HasStreamingAlternate(const UCHAR alternates[kRateTableEntries + 1])
{
    for (ULONG i = 1; i <= kRateTableEntries; ++i) {
        if (alternates[i] != 0) {
            return true;
        }
    }
    return false;
}

// Binds the MIDI pipes, the audio pipes the configuration has, and creates the link.
ULONG BindHighSpeed(AdapterObject* adapter)
{
    UsbDevice* usbDevice = &adapter->usbDevice;
    ULONG alternate = usbDevice->midiAlternate;
    if (!BindPipe(&usbDevice->midiOutPipe, usbDevice, kMidiInterface, alternate) ||
        !BindPipe(&usbDevice->midiInPipe, usbDevice, kMidiInterface, alternate)) {
        return 0;
    }
    const RateTables& rates = usbDevice->binding.rates;
    if (HasStreamingAlternate(rates.playbackAlternates) &&
        !BindPipe(&usbDevice->playbackPipe, usbDevice, kPlaybackInterface, 0)) {
        return 0;
    }
    if (HasStreamingAlternate(rates.captureAlternates) &&
        !BindPipe(&usbDevice->capturePipe, usbDevice, kCaptureInterface, 0)) {
        return 0;
    }
    return NT_SUCCESS(CreateControlLink(adapter)) ? 1 : 0;
}

// Completes a request that port class does not see.
void CompleteHere(PIRP irp, NTSTATUS result, NTSTATUS* status)
{
    irp->IoStatus.Status = result;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    *status = result;
}

// The unit state after an event, by the lifecycle's table.
void StateOnDeviceStartEnd(UsbDevice* usbDevice)
{
    ULONG state = ReadUnitState(usbDevice);
    if (state != UnitStarted && state != UnitResumed && state != UnitLowPower) {
        SetUnitState(usbDevice, UnitStarted);
    }
}

// A CREATE on the port class device with the unit's reference taken (adapter) or not. The
// handle's reference is the one taken here, recorded before port class sees the open, so that a
// teardown racing the open never frees the object under it; a stopped or removed unit, or one
// whose object is being freed, takes no new one.
BOOLEAN BeforeCreate(AdapterObject* adapter, BOOLEAN named, PIRP irp, NTSTATUS* status,
                     HandleReference** createRecord)
{
    if (!named) {
        return FALSE; // an inert unit: port class answers
    }
    NTSTATUS refused = STATUS_DELETE_PENDING;
    if (adapter != nullptr && UnitAcceptsOpens(adapter)) {
        HandleReference* record = HandleReferenceAdd(adapter, IoGetCurrentIrpStackLocation(irp)->FileObject);
        if (record != nullptr) {
            *createRecord = record;
            return FALSE;
        }
        refused = STATUS_INSUFFICIENT_RESOURCES;
    }
    CompleteHere(irp, refused, status);
    if (adapter != nullptr) {
        ReleaseAdapter(adapter);
    }
    return TRUE;
}

// The system's return to the working state: a MIDI OUT pipe that is not running becomes resume
// pending, and a unit in low power is marked resumed.
void BeforeSystemPower(AdapterObject* adapter, PIO_STACK_LOCATION stack)
{
    if (stack->MinorFunction != IRP_MN_SET_POWER || stack->Parameters.Power.Type != SystemPowerState ||
        stack->Parameters.Power.State.SystemState != PowerSystemWorking) {
        return;
    }
    UsbDevice* usbDevice = &adapter->usbDevice;
    if (usbDevice->binding.highSpeed != 0) {
        LockDevice(usbDevice);
        if (usbDevice->midiOutRunning == 0) {
            MidiOutResumePending(usbDevice);
        }
        UnlockDevice(usbDevice);
    }
    LONG state = (LONG)ReadUnitState(usbDevice);
    if (state < 0 || state == (LONG)UnitLowPower || state > (LONG)UnitStopped) {
        SetUnitState(usbDevice, UnitResumed);
    }
}

// Whether the new start after this stop finds a unit number. What holds the object besides the
// start's reference and this request's (a handle) keeps the control device, and with it the
// number, past the stop: with every other number taken the new start would find none and leave
// the unit inert. From a query-stop let pass to the stop or its cancel no new handle is taken, so
// what is counted here is all that can hold the object at the stop.
BOOLEAN RestartFindsANumber(AdapterObject* adapter)
{
    LONG references = MarkStopQueried(adapter);
    if (adapter->controlDevice == nullptr || references <= 2 || AnotherUnitNumberFree()) {
        return TRUE;
    }
    InterlockedExchange(&adapter->stopQueried, 0);
    return FALSE;
}

// The stop, the surprise removal and the removal end the unit's control requests and close its
// wave filters; the stop and the removal let its device go. A query-stop or query-remove is
// refused while a stream is in use, a query-stop also when the new start would find no unit
// number. TRUE when the request was completed here.
BOOLEAN BeforePnp(AdapterObject* adapter, PIRP irp, NTSTATUS* status)
{
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_CANCEL_STOP_DEVICE) {
        InterlockedExchange(&adapter->stopQueried, 0);
    }
    if (minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
        RefuseControlRequests(adapter);
        UnitCloseWaveFilters(adapter);
    }
    // An open pin keeps the unit's objects past the stop or removal (its miniport holds the
    // adapter's interface), so the teardown may come later: after the device below is gone,
    // or after a new start took the device. The unit lets its device go now.
    if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE) {
        UnitReleaseDevice(adapter);
    }
    if (minor == IRP_MN_SURPRISE_REMOVAL) {
        ULONG state = ReadUnitState(&adapter->usbDevice);
        if (state != UnitNotStarted && state != UnitSurpriseRemoved && state != UnitStopped) {
            SetUnitState(&adapter->usbDevice, UnitSurpriseRemoved);
        }
    }
    // A stream in use does not survive a stop any more than a removal: both are refused.
    if ((minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_QUERY_STOP_DEVICE) &&
        adapter->usbDevice.binding.highSpeed != 0 && UnitStreamsActive(&adapter->usbDevice)) {
        CompleteHere(irp, STATUS_DEVICE_BUSY, status);
        return TRUE;
    }
    if (minor == IRP_MN_QUERY_STOP_DEVICE && !RestartFindsANumber(adapter)) {
        CompleteHere(irp, STATUS_DEVICE_BUSY, status);
        return TRUE;
    }
    return FALSE;
}

} // namespace

AdapterObject* UnitStartObjects(PDEVICE_OBJECT portClassDevice, NTSTATUS* startStatus)
{
    PAGED_CODE();
    NTSTATUS bringUpStatus = STATUS_SUCCESS;
    if (startStatus != nullptr) {
        *startStatus = STATUS_SUCCESS;
    }
    DeviceExtensionPart* part = ExtensionPartOf(portClassDevice);
    SetExtensionAdapter(portClassDevice, nullptr);
    AdapterObject* adapter = AdapterObjectCreate(part->driverObject, part->physicalDeviceObject);
    if (adapter == nullptr) {
        return nullptr;
    }
    // The object outlives the port class device when a control-device handle stays open past
    // the removal; its reference keeps the device's memory until the last release.
    ObReferenceObject(portClassDevice);
    adapter->portClassDevice = portClassDevice;
    SetExtensionAdapter(portClassDevice, adapter);

    ULONG broughtUp = UnitBringUp(adapter, &bringUpStatus);
    AdapterAddRef(adapter);
    if (!broughtUp) {
        if (startStatus != nullptr) {
            *startStatus = bringUpStatus;
        }
        Deconfigure(&adapter->usbDevice);
        adapter->driverObject = nullptr;
        adapter->physicalDeviceObject = nullptr;
        adapter->busTarget = nullptr;
        // The last reference: the control device goes, the object is freed and the extension
        // forgets it.
        ReleaseAdapter(adapter);
        return nullptr;
    }
    return adapter;
}

ULONG UnitBringUp(AdapterObject* adapter, NTSTATUS* startStatus)
{
    PAGED_CODE();
    *startStatus = STATUS_SUCCESS;
    UsbDevice* usbDevice = &adapter->usbDevice;
    if (!ReadDeviceAndConfiguration(usbDevice) || usbDevice->deviceDescriptor == nullptr ||
        usbDevice->deviceDescriptorLength < kDeviceDescriptorLength) {
        return 0;
    }
    const UCHAR* descriptor = usbDevice->deviceDescriptor;
    // A unit with a serial number is taken only in firmware generation 1.
    if (descriptor[kSerialNumberOffset] != 0 && (BcdDeviceOf(usbDevice) >> 8) != 1) {
        return 0;
    }
    adapter->idProduct = (USHORT)(descriptor[kIdProductOffset] | (descriptor[kIdProductOffset + 1] << 8));
    if (!NT_SUCCESS(CreateControlDevice(adapter))) {
        return 0;
    }
    LoadSettings(g_Driver.settings, &g_Driver.registryPath);
    // A unit whose speed is not known fails its start: taken for a full-speed unit it would come
    // up without its audio, and nothing would tell.
    NTSTATUS speed = QueryHighSpeed(usbDevice, adapter->physicalDeviceObject);
    if (!NT_SUCCESS(speed)) {
        *startStatus = speed;
        return 0;
    }
    if (!SelectMidiInterface(usbDevice)) {
        return 0;
    }
    if (usbDevice->binding.highSpeed != 0 && !BindHighSpeed(adapter)) {
        Deconfigure(usbDevice);
        DeleteControlDevice(adapter);
        return 0;
    }
    return 1;
}

ULONG UnitDeviceStart(AdapterObject* adapter)
{
    PAGED_CODE();
    UsbDevice* usbDevice = &adapter->usbDevice;
    BOOLEAN highSpeed = usbDevice->binding.highSpeed != 0;
    if (highSpeed) {
        LockDevice(usbDevice);
        ULONG started = StartMidiTransport(usbDevice);
        if (started) {
            usbDevice->midiOutRunning = 1;
            started = WorkerThreadStart(&usbDevice->midiWorker);
            usbDevice->midiWorkerStarted = started != 0;
        }
        UnlockDevice(usbDevice);
        if (!started || !StartStreamEngine(adapter)) {
            return 0;
        }
    }
    StateOnDeviceStartEnd(usbDevice);
    // Every parameter reads as changed; at high speed the block runs and asks for a dump.
    DeviceParamLinks links;
    GetParamLinks(usbDevice, &links);
    DeviceParamStart(&usbDevice->paramBlock, &links);
    return 1;
}

ULONG UnitRegisterMidiFilter(AdapterObject* adapter, PIRP irp, PUNKNOWN unknownAdapter)
{
    PAGED_CODE();
    UsbDevice* usbDevice = &adapter->usbDevice;
    if (usbDevice->binding.highSpeed == 0) {
        return 1;
    }
    LockDevice(usbDevice);
    BOOLEAN registered =
        RegisterMidiFilter(&usbDevice->midiSubdevice, &usbDevice->midiOut.renderPort,
                           &usbDevice->midiIn.capturePort, adapter->portClassDevice, irp, unknownAdapter);
    UnlockDevice(usbDevice);
    return registered ? 1 : 0;
}

ULONG UnitRegisterWaveFilters(AdapterObject* adapter, PIRP irp, PUNKNOWN unknownAdapter)
{
    PAGED_CODE();
    UsbDevice* usbDevice = &adapter->usbDevice;
    if (usbDevice->binding.highSpeed == 0 || usbDevice->waveSet.engine == nullptr) {
        return 1;
    }
    return RegisterWaveFilters(&usbDevice->waveSet, adapter->portClassDevice, irp, unknownAdapter,
                               RunningRate(&usbDevice->engine));
}

void UnitCloseWaveFilters(AdapterObject* adapter)
{
    PAGED_CODE();
    if (adapter->usbDevice.waveSet.engine != nullptr) {
        CloseWaveFilters(&adapter->usbDevice.waveSet);
    }
}

void UnitStartTick(AdapterObject* adapter)
{
    TickTimerArm(&adapter->tickTimer);
}

void UnitStopMidi(UsbDevice* usbDevice, ULONG outState, BOOLEAN freePackets)
{
    PAGED_CODE();
    if (usbDevice->midiWorkerStarted) {
        WorkerThreadStop(&usbDevice->midiWorker);
        usbDevice->midiWorkerStarted = FALSE;
    }
    usbDevice->midiOutRunning = 0;
    StopMidiTransport(usbDevice, outState, freePackets);
}

void UnitResumeMidi(UsbDevice* usbDevice)
{
    PAGED_CODE();
    RefreshHandle(&usbDevice->midiOutPipe);
    RefreshHandle(&usbDevice->midiInPipe);
    usbDevice->midiOutRunning = 1;
    ResumeMidiTransport(usbDevice);
    if (!usbDevice->midiWorkerStarted) {
        usbDevice->midiWorkerStarted = WorkerThreadStart(&usbDevice->midiWorker) != 0;
    }
}

void UnitPowerChange(AdapterObject* adapter, DEVICE_POWER_STATE* current, DEVICE_POWER_STATE newState)
{
    PAGED_CODE();
    if (newState == *current) {
        return;
    }
    UsbDevice* usbDevice = &adapter->usbDevice;
    BOOLEAN highSpeed = usbDevice->binding.highSpeed != 0;
    DeviceParamBlock* block = &usbDevice->paramBlock;
    if (newState == PowerDeviceD0) {
        *current = PowerDeviceD0;
        // The system's wake does not wait for the device's power-up, so a removal may let the
        // device go meanwhile: the two follow one another, and a released unit stays stopped.
        LockRelease(adapter);
        if (InterlockedCompareExchange(&adapter->deviceReleased, 0, 0) != 0 || !IsConnected(usbDevice)) {
            UnlockRelease(adapter);
            return;
        }
        if (highSpeed) {
            LockDevice(usbDevice);
            GlobalSettings* settings = usbDevice->binding.settings;
            if (settings != nullptr) {
                KIRQL oldIrql;
                KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
                ULONG wanted = MidiAlternateWanted(&settings->active);
                KeReleaseSpinLock(&settings->settingsLock, oldIrql);
                if (wanted != usbDevice->midiAlternate) {
                    SetMidiAlternate(usbDevice, wanted);
                }
            }
            UnitResumeMidi(usbDevice);
            UnlockDevice(usbDevice);
            if (EnginePowerCommand(usbDevice, 0) == 0) {
                EnginePowerCommand(usbDevice, 1);
            }
        }
        if (highSpeed && InterlockedCompareExchange(&block->running, 0, 0) != 0) {
            DeviceParamRequestDump(block);
            DeviceParamSendMetering(block, block->meteringOn);
        }
        LONG state = (LONG)ReadUnitState(usbDevice);
        if (state < 0 || (state > 1 && state != (LONG)UnitSurpriseRemoved && state != (LONG)UnitStopped)) {
            SetUnitState(usbDevice, UnitStarted);
        }
        TickTimerArm(&adapter->tickTimer);
        UnlockRelease(adapter);
        return;
    }
    if (newState != PowerDeviceD1 && newState != PowerDeviceD2 && newState != PowerDeviceD3) {
        return;
    }
    *current = newState;
    TickTimerCancel(&adapter->tickTimer);
    SaveSettings(g_Driver.settings, &g_Driver.registryPath);
    ULONG state = ReadUnitState(usbDevice);
    if (state != UnitNotStarted && state != UnitLowPower && state != UnitSurpriseRemoved &&
        state != UnitStopped) {
        SetUnitState(usbDevice, UnitLowPower);
    }
    if (highSpeed && InterlockedCompareExchange(&block->running, 0, 0) != 0) {
        DeviceParamSendMetering(block, 0);
    }
    if (highSpeed) {
        EnginePowerCommand(usbDevice, 1);
        LockDevice(usbDevice);
        UnitStopMidi(usbDevice, kMidiOutStopped, FALSE);
        UnlockDevice(usbDevice);
    }
}

void DeviceStop(UsbDevice* usbDevice)
{
    PAGED_CODE();
    SaveSettings(g_Driver.settings, &g_Driver.registryPath);
    if (ReadUnitState(usbDevice) != UnitNotStarted) {
        SetUnitState(usbDevice, UnitStopped);
    }
    DeviceParamStop(&usbDevice->paramBlock);
    if (usbDevice->binding.highSpeed != 0) {
        StopStreamEngine(usbDevice);
        LockDevice(usbDevice);
        UnitStopMidi(usbDevice, kMidiOutStopped, TRUE);
        UnlockDevice(usbDevice);
    }
}

void UnitReleaseDevice(AdapterObject* adapter)
{
    PAGED_CODE();
    // No control request reaches the device, its descriptors or its configuration from here on.
    RefuseControlRequests(adapter);
    LockRelease(adapter);
    LONG released = InterlockedExchange(&adapter->deviceReleased, 1);
    UnlockRelease(adapter);
    if (released != 0) {
        return;
    }
    TickTimerCancel(&adapter->tickTimer);
    DeviceStop(&adapter->usbDevice);
    // Under the device mutex, as every selection of the MIDI interface: a settings re-apply that
    // races the stop (a control request, a wave pin's close) selects on the configuration before
    // it goes, or finds none.
    LockDevice(&adapter->usbDevice);
    Deconfigure(&adapter->usbDevice);
    UnlockDevice(&adapter->usbDevice);
}

void UnitTeardown(AdapterObject* adapter)
{
    PAGED_CODE();
    UnitReleaseDevice(adapter);
    adapter->adapterCommon = nullptr;
    adapter->driverObject = nullptr;
    adapter->physicalDeviceObject = nullptr;
    adapter->busTarget = nullptr;
    ReleaseAdapter(adapter);
}

BOOLEAN PortClassBeforeDispatch(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS* status,
                                HandleReference** createRecord)
{
    PAGED_CODE();
    *createRecord = nullptr;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CLOSE: {
        // The unit this file's CREATE referenced: after a stop and a new start the extension
        // names another one.
        AdapterObject* opened = HandleReferenceTake(stack->FileObject);
        if (opened != nullptr) {
            ReleaseAdapter(opened);
        }
        return FALSE;
    }
    case IRP_MJ_CREATE:
    case IRP_MJ_POWER:
    case IRP_MJ_PNP:
        break;
    default:
        return FALSE;
    }
    // After a stop or a surprise removal the object may be held only by files whose CLOSE can
    // come on any thread at any time: the request holds a reference of its own while it uses it.
    BOOLEAN named;
    AdapterObject* adapter = stack->MajorFunction == IRP_MJ_CREATE ? ReferenceUnitToOpen(deviceObject, &named)
                                                                   : ReferenceUnitOf(deviceObject, &named);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        return BeforeCreate(adapter, named, irp, status, createRecord);
    }
    if (adapter == nullptr) {
        return FALSE; // no unit, or it is gone: the request is port class's alone
    }
    BOOLEAN completed = FALSE;
    if (stack->MajorFunction == IRP_MJ_POWER) {
        BeforeSystemPower(adapter, stack);
    } else {
        completed = BeforePnp(adapter, irp, status);
    }
    ReleaseAdapter(adapter);
    return completed;
}

void PortClassCreateDone(HandleReference* record, NTSTATUS status)
{
    if (record == nullptr || NT_SUCCESS(status)) {
        return;
    }
    // Port class refused the open: the handle's reference goes again.
    AdapterObject* adapter = record->adapter;
    HandleReferenceRemove(record);
    ReleaseAdapter(adapter);
}
