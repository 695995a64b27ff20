// The engine's worker: the stream commands, the power commands and the engine flags, and the
// posting of commands with their acknowledge events.
#include "AdapterObject.h"
#include "StreamEngine.h"

namespace {

// A restart or a resume: the device is set back to the engine's rate first. When it refuses
// the rate, or the start fails, the engine stays streaming-to-be and halted, so that the tick's
// restart counter tries again; the clients stay attached and get nothing at another rate.
void StartAgain(StreamEngine* engine)
{
    if (!ResumeRate(&engine->clock) || !StartStreaming(engine)) {
        InterlockedExchange(&engine->halted, 1);
    }
}

void HaltForGood(StreamEngine* engine)
{
    InterlockedExchange(&engine->powerState, kPowerStateHalted);
    if (IsStreaming(engine)) {
        StopStreaming(engine);
    }
    ResetRestartCounter(&engine->timing);
    TeardownStatusPipe(&engine->clock);
}

ULONG StartCommand(StreamEngine* engine, ULONG rate)
{
    LONG state = InterlockedCompareExchange(&engine->powerState, 0, 0);
    if (state != kPowerStateRunning && state != kPowerStateSuspended) {
        return 0;
    }
    ResetRestartCounter(&engine->timing);
    if (state == kPowerStateSuspended) {
        InterlockedExchange(&engine->mode, 0);
        return 0;
    }
    if (IsStreaming(engine)) {
        StopStreaming(engine);
        InterlockedExchange(&engine->mode, 0);
    }
    // A rate the device does not confirm leaves the engine on its rate; the clock check and
    // the restart set the device back to it.
    SetRateForStart(&engine->clock, rate);
    SetEngineRate(engine, rate);
    ULONG started = StartStreaming(engine);
    InterlockedExchange(&engine->mode, started != 0 ? 1 : 0);
    return started;
}

ULONG RateCommand(StreamEngine* engine, ULONG command, ULONG rate)
{
    if (InterlockedCompareExchange(&engine->powerState, 0, 0) != kPowerStateRunning) {
        return 0;
    }
    ClockManager* clock = &engine->clock;
    switch (command) {
    case kStreamCommandRateForStart:
        return SetRateForStart(clock, rate);
    case kStreamCommandRateFromPanel:
        return SetRateFromPanel(clock, rate);
    case kStreamCommandRateFromAsio:
        return SetRateFromAsio(clock, rate);
    default:
        return SetRateForStream(clock, rate);
    }
}

void RunStreamCommand(PVOID context)
{
    auto* engine = static_cast<StreamEngine*>(context);
    ULONG command = engine->streamCommand;
    ULONG value = engine->streamValue;
    ULONG result = 0;
    switch (command) {
    case kStreamCommandStart:
        result = StartCommand(engine, value);
        break;
    case kStreamCommandStop:
        InterlockedExchange(&engine->mode, 0);
        if (InterlockedCompareExchange(&engine->powerState, 0, 0) == kPowerStateRunning) {
            StopStreaming(engine);
        }
        result = 1;
        break;
    case kStreamCommandPrepare:
        result = 1;
        break;
    case kStreamCommandRateForStart:
    case kStreamCommandRateFromPanel:
    case kStreamCommandRateFromAsio:
    case kStreamCommandRateForStream:
        result = RateCommand(engine, command, value);
        break;
    default:
        result = 0;
        break;
    }
    engine->streamResult = result;
    KeSetEvent(&engine->streamAck, IO_NO_INCREMENT, FALSE);
}

ULONG RunPowerCommand(PVOID context)
{
    auto* engine = static_cast<StreamEngine*>(context);
    ULONG command = engine->powerCommand;
    ULONG result = 1;
    switch (command) {
    case kPowerResume:
        InterlockedExchange(&engine->powerState, kPowerStateRunning);
        ResetRestartCounter(&engine->timing);
        RestartStatusPipe(&engine->clock);
        if (IsStreaming(engine)) {
            StartAgain(engine);
        }
        break;
    case kPowerSuspend:
        InterlockedExchange(&engine->powerState, kPowerStateSuspended);
        if (IsStreaming(engine)) {
            // EngineMode stays 1: the resume starts streaming again, in step with the other
            // units of an ASIO session.
            StopStreaming(engine);
            ResyncAsioSession(engine);
        }
        ResetRestartCounter(&engine->timing);
        StopStatusPipe(&engine->clock);
        break;
    case kPowerHalt:
        HaltForGood(engine);
        break;
    case kPowerExit:
        if (InterlockedCompareExchange(&engine->powerState, 0, 0) != kPowerStateHalted) {
            HaltForGood(engine);
        }
        result = 0;
        break;
    default:
        break;
    }
    engine->powerResult = result;
    KeSetEvent(&engine->powerAck, IO_NO_INCREMENT, FALSE);
    // Only the exit command ends the thread.
    return command == kPowerExit ? 0 : 1;
}

void RunEngineFlags(PVOID context)
{
    auto* engine = static_cast<StreamEngine*>(context);
    KIRQL oldIrql;
    KeAcquireSpinLock(&engine->flagsLock, &oldIrql);
    ULONG flags = engine->flags;
    engine->flags = 0;
    KeReleaseSpinLock(&engine->flagsLock, oldIrql);
    BOOLEAN running = InterlockedCompareExchange(&engine->powerState, 0, 0) == kPowerStateRunning;
    if ((flags & kEngineFlagRestart) != 0 && running && IsStreaming(engine)) {
        InterlockedIncrement(&engine->restarts);
        StopStreaming(engine);
        ResetRestartCounter(&engine->timing);
        StartAgain(engine);
    }
    // While suspended the status pipe is stopped: the check waits for the resume.
    if ((flags & kEngineFlagClockCheck) != 0 && running) {
        ClockCheck(&engine->clock);
    }
}

ULONG RaiseFlag(StreamEngine* engine, ULONG flag)
{
    if (engine->worker.started == 0) {
        return 0;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&engine->flagsLock, &oldIrql);
    engine->flags |= flag;
    KeReleaseSpinLock(&engine->flagsLock, oldIrql);
    WorkerThreadSignal(&engine->worker, 2);
    return 1;
}

} // namespace

ULONG StartWorker(StreamEngine* engine)
{
    PAGED_CODE();
    engine->worker.target.runPowerCommand = RunPowerCommand;
    engine->worker.target.runStreamCommand = RunStreamCommand;
    engine->worker.target.runEngineFlags = RunEngineFlags;
    engine->worker.target.context = engine;
    return WorkerThreadStart(&engine->worker);
}

ULONG StreamEngine::PostStreamCommand(ULONG command, ULONG value)
{
    PAGED_CODE();
    if (worker.started == 0) {
        return 0;
    }
    streamCommand = command;
    streamValue = value;
    WorkerThreadSignal(&worker, 1);
    KeWaitForSingleObject(&streamAck, Executive, KernelMode, FALSE, nullptr);
    KeClearEvent(&streamAck);
    return streamResult;
}

ULONG PostPowerCommand(StreamEngine* engine, ULONG command)
{
    PAGED_CODE();
    if (engine->worker.started == 0) {
        return 0;
    }
    engine->powerCommand = command;
    WorkerThreadSignal(&engine->worker, 0);
    KeWaitForSingleObject(&engine->powerAck, Executive, KernelMode, FALSE, nullptr);
    KeClearEvent(&engine->powerAck);
    return engine->powerResult;
}

ULONG RequestRestart(StreamEngine* engine)
{
    return RaiseFlag(engine, kEngineFlagRestart);
}

ULONG RequestClockCheck(StreamEngine* engine)
{
    return RaiseFlag(engine, kEngineFlagClockCheck);
}

void ResyncAsioSession(StreamEngine* engine)
{
    if (engine->asio != nullptr) {
        engine->asio->LowerStateForError();
    }
}
