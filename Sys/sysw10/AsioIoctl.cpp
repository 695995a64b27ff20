// The ASIO requests of a unit's control device: registration and session control, the shared
// buffer, positions, rates, buffer sizes, latencies and the low-latency output hand-over.
#include "AsioSession.h"
#include "StreamEngine.h"
#include "AdapterObject.h"
#include "Shared/ControlCodes.h"
#include "UnitHandlers.h"
#include "EngineTiming.h"

namespace {

BOOLEAN LowLatencyMode(StreamEngine* engine)
{
    return (LONG)SettingsCommand(engine, SETTINGS_GET_LOW_LATENCY) > 0;
}

// The request's buffer widened to the 64-bit map request; a 32-bit requester's address is
// zero-extended.
BufferMapRequest ReadMapRequest(PIRP irp, PVOID buffer)
{
    BufferMapRequest request = {};
    if (IoIs32bitProcess(irp)) {
        const BufferMapRequest32* narrow = (const BufferMapRequest32*)buffer;
        request.reserved = narrow->reserved;
        request.periodFrames = narrow->periodFrames;
        request.ringFrames = narrow->ringFrames;
        request.bufferAddress = narrow->bufferAddress;
        request.bufferBytes = narrow->bufferBytes;
    } else {
        request = *(const BufferMapRequest*)buffer;
    }
    return request;
}

NTSTATUS SetSampleRate(AsioSession* session, RateRequest* request)
{
    StreamEngine* engine = session->engine;
    if (request->rateFlag != 0) {
        session->SetSessionRate(request->rate);
        return STATUS_SUCCESS;
    }
    if (CanUseRateForAsio(&engine->clock, request->rate) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    engine->AcquireNodeSet();
    ULONG taken = engine->PostStreamCommand(kStreamCommandRateFromAsio, request->rate);
    engine->ReleaseNodeSet();
    return taken != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The low-latency output hand-over, under the packet lock. Answers 0 when the client's output
// was taken, 1 when the stream is not ready for it or the client was late.
NTSTATUS OutputReady(AsioSession* session)
{
    StreamEngine* engine = session->engine;
    if (!LowLatencyMode(engine)) {
        return STATUS_SUCCESS;
    }
    KIRQL oldIrql = engine->AcquirePackets();
    NTSTATUS status;
    if (InterlockedCompareExchange(&engine->halted, 0, 0) != 0) {
        status = STATUS_WAIT_1;
    } else if (engine->outputStarted == 0) {
        status = STATUS_SUCCESS;
    } else if (InterlockedCompareExchange(&session->state, 0, 0) != kAsioRunning) {
        status = STATUS_WAIT_1;
    } else {
        // The audio paths' output step takes the packet lock itself.
        engine->ReleasePackets(oldIrql);
        ULONG late = AsioOutputReady(engine);
        oldIrql = engine->AcquirePackets();
        if (late == 0) {
            status = STATUS_SUCCESS;
        } else {
            RingPositionService(session, RING_MARK_DRIVER_STOPPED, 0);
            InterlockedExchange(&engine->halted, 1);
            KeSetEvent(&engine->captureStarted, IO_NO_INCREMENT, FALSE);
            status = STATUS_WAIT_1;
        }
    }
    engine->ReleasePackets(oldIrql);
    return status;
}

} // namespace

NTSTATUS AsioIoctl(UsbDevice* usbDevice, PIRP irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    StreamEngine* engine = &usbDevice->engine;
    if (InterlockedCompareExchange(&engine->initialised, 0, 0) == 0) {
        return STATUS_INVALID_PARAMETER; // no engine, no session
    }
    AsioSession* session = &engine->asioSession;
    // Read under the request gate, which the unit's stop holds while it tears the session down:
    // a request after that finds the session gone, as it will find the engine soon after.
    if (InterlockedCompareExchange(&session->closed, 0, 0) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    KPROCESSOR_MODE mode = irp->RequestorMode;
    PFILE_OBJECT file = stack->FileObject;
    switch (code) {
    case IOCTL_ASIO_START:
        return AsioStart(session, (const StartRequest*)buffer, mode);
    case IOCTL_ASIO_STOP:
        return AsioStop(session, (const StopRequest*)buffer);
    case IOCTL_ASIO_UNMAP_BUFFER:
        UnmapSharedBuffer(session);
        return STATUS_SUCCESS;
    case IOCTL_ASIO_GET_LATENCIES: {
        // The reported latencies are the settings' commands 0 and 1 (29 and 30 in low-latency
        // mode); the stream latency pair (command 2, or 31) gives the ring leads instead.
        LatencyBlock* block = (LatencyBlock*)buffer;
        ULONG rate = session->GetSessionRate();
        BOOLEAN lowLatency = LowLatencyMode(engine);
        block->inputLatency =
            SettingsCommand(engine, lowLatency ? SETTINGS_ROW_LATENCY_HALF : SETTINGS_ROW_LATENCY, rate);
        block->outputLatency =
            SettingsCommand(engine, lowLatency ? SETTINGS_HALF_OFFSET : SETTINGS_QUEUE_LATENCY, rate);
        return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_GET_BUFFER_SIZE: {
        BufferSizeBlock* block = (BufferSizeBlock*)buffer;
        ULONG frames = AsioBufferFrames(engine, session->GetSessionRate());
        block->minFrames = frames;
        block->maxFrames = frames;
        block->preferredFrames = frames;
        block->granularity = 0;
        return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_GET_SAMPLE_SIZE:
        ((ValueBlock*)buffer)->value = AsioSampleBytes(engine);
        return STATUS_SUCCESS;
    case IOCTL_ASIO_GET_POSITION:
        AsioGetPosition((PositionBlock*)buffer);
        return STATUS_SUCCESS;
    case IOCTL_ASIO_MAP_BUFFER: {
        BufferMapRequest request = ReadMapRequest(irp, buffer);
        return MapSharedBuffer(session, &request, file) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    case IOCTL_ASIO_REGISTER:
        return AsioRegister(session, (RegisterBlock*)buffer, mode, file);
    case IOCTL_ASIO_UNREGISTER:
        return AsioUnregister(session, (RegisterBlock*)buffer, file);
    case IOCTL_ASIO_SET_BUS_TIME:
        session->busTimeOffset = 0;
        if (((const ValueBlock*)buffer)->value == 1) {
            session->busTimeOffset = CurrentFrame(usbDevice) - (ULONG)(KeQueryInterruptTime() / 10000);
        }
        return STATUS_SUCCESS;
    case IOCTL_ASIO_SET_SESSION_INFO:
        ClientStateService(&g_AsioClients, CLIENTS_STORE_SESSION_INFO, 0, (ULONG_PTR)buffer, nullptr, 0);
        return STATUS_SUCCESS;
    case IOCTL_ASIO_GET_SESSION_INFO:
        ClientStateService(&g_AsioClients, CLIENTS_FILL_SESSION_INFO, 0, (ULONG_PTR)buffer, nullptr, 0);
        return STATUS_SUCCESS;
    case IOCTL_ASIO_OUTPUT_READY:
        return OutputReady(session);
    case IOCTL_ASIO_SET_SAMPLE_RATE:
        return SetSampleRate(session, (RateRequest*)buffer);
    case IOCTL_ASIO_CAN_SAMPLE_RATE: {
        RateRequest* request = (RateRequest*)buffer;
        if (CanUseRateForAsio(&engine->clock, request->rate) != 0) {
            return STATUS_SUCCESS;
        }
        request->rate = session->GetDeviceRate();
        return STATUS_WAIT_1;
    }
    case IOCTL_ASIO_GET_STATUS: {
        KIRQL oldIrql = AcquireAsioClients();
        ((ValueBlock*)buffer)->value =
            ClientStateService(&g_AsioClients, CLIENTS_TAKE_STATUS_FLAGS, 0, 0, nullptr, 0);
        ReleaseAsioClients(oldIrql);
        return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_GET_SAMPLE_RATE:
        ((ValueBlock*)buffer)->value = session->GetSessionRate();
        return STATUS_SUCCESS;
    case IOCTL_ASIO_GET_LOW_LATENCY:
        *(ULONG*)buffer = LowLatencyMode(engine) ? 1 : 0;
        return STATUS_WAIT_1;
    case IOCTL_ASIO_RESERVED_84B:
    case IOCTL_ASIO_RESERVED_84D:
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

void AsioCleanup(UsbDevice* usbDevice, PFILE_OBJECT file)
{
    PAGED_CODE();
    StreamEngine* engine = &usbDevice->engine;
    if (InterlockedCompareExchange(&engine->initialised, 0, 0) == 0) {
        return;
    }
    AsioSession* session = &engine->asioSession;
    // After the unit's stop the session holds nothing of any file's.
    if (InterlockedCompareExchange(&session->closed, 0, 0) != 0) {
        return;
    }
    AsioCleanupFile(session, file);
}

void AsioSettingsChanged(UsbDevice* usbDevice)
{
    if (usbDevice->binding.highSpeed == 0) {
        return;
    }
    KIRQL oldIrql = AcquireAsioClients();
    ClientStateService(&g_AsioClients, CLIENTS_RAISE_SETTINGS_CHANGED, 0, 0, nullptr, 0);
    ReleaseAsioClients(oldIrql);
}
