// The unit's streaming engine: its two isochronous pipe sets, the node mixer its clients
// attach to, the halted flag with the automatic restart, the timing, the clock manager and
// the EngineWorker that runs every start, stop, rate and power command at PASSIVE_LEVEL.
// Embedded in the unit's UsbDevice and set up at the device start at high speed.
#pragma once

#include "AsioSession.h"
#include "ClockManager.h"
#include "DeviceParamLinks.h"
#include "EngineLinks.h"
#include "EngineTiming.h"
#include "NodeMixer.h"
#include "TransferSet.h"
#include "WorkerThread.h"

class UsbPipe;
class UsbDevice;
struct ConfigBinding;

constexpr ULONG kTransferBufferBytes = 81920;
constexpr ULONG kEngineFlagRestart = 1;
constexpr ULONG kEngineFlagClockCheck = 2;

// Stream commands beyond those the peak stream posts (DeviceParamLinks.h).
constexpr ULONG kStreamCommandRateForStart = 5;
constexpr ULONG kStreamCommandRateFromPanel = 6;
constexpr ULONG kStreamCommandRateFromAsio = 7;
constexpr ULONG kStreamCommandRateForStream = 8;

// Power commands.
constexpr ULONG kPowerResume = 0;
constexpr ULONG kPowerSuspend = 1;
constexpr ULONG kPowerHalt = 2;
constexpr ULONG kPowerExit = 3;

// Power states.
constexpr ULONG kPowerStateRunning = 0;
constexpr ULONG kPowerStateSuspended = 1;
constexpr ULONG kPowerStateHalted = 2;

struct EngineTransfer;
// What a completed transfer of a running set does (under the set's completion lock).
typedef void (*EngineTransferHandler)(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN error);

// EngineTransfer::handoff: no send under way; the sender is inside IoCallDriver; the transfer
// completed while it was.
constexpr LONG kTransferIdle = 0;
constexpr LONG kTransferSending = 1;
constexpr LONG kTransferCompletedInSend = 2;

// One isochronous record with the engine's fields.
struct EngineTransfer
{
    IsoRecord* record;
    StreamEngine* engine;
    TransferSet* set;
    ULONG index;
    // Packets of a regular transfer, and of this submission.
    ULONG regularPackets;
    ULONG packets;
    // Playback: frames carried and frames already filled (low-latency output).
    ULONG frames;
    ULONG filled;
    // The bus frame read at submission, and the frame the transfer is expected to start at.
    ULONG submitFrame;
    ULONG expectedFrame;
    ULONG stride;
    // Capture, low-latency mode: the first packet the early capture has not copied yet.
    ULONG copiedPackets;
    // The next transfer on the engine's low-latency queue of this pipe.
    EngineTransfer* next;
    // The handoff between the sender and the completion routine (kTransferIdle, ...): a
    // completion that comes while the sender is still inside IoCallDriver, on this processor or
    // another, leaves the transfer to the sender, which may hold the locks its handler takes.
    volatile LONG handoff;
    // The handler the completion routine named, for a completion the sender passes to the DPC.
    EngineTransferHandler handler;
    KDPC completionDpc;
};

// Sends a prepared transfer; 1 unless IoCallDriver failed it (the record is then free again and
// an error has halted the engine). A transfer that completed before IoCallDriver returned
// pending is handled from its DPC, once the locks the caller holds are free.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SendTransfer(UsbPipe* pipe, EngineTransfer* transfer);
// The body of both isochronous completion routines: a completion while the engine's own send is
// inside IoCallDriver is left to the sender (SendTransfer); otherwise, unless the set is stopping,
// `handler` runs under the completion lock (an error halts the engine); then the record is
// freed. Answers STATUS_MORE_PROCESSING_REQUIRED.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS CompleteEngineTransfer(PIRP irp, EngineTransfer* transfer, EngineTransferHandler handler);
// The DPC of a transfer that completed inside its send: the completion body with the handler
// the completion routine named.
_Function_class_(KDEFERRED_ROUTINE)
void EngineTransferDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

class StreamEngine final : public IPeakStreamEngine
{
public:
    // IPeakStreamEngine: what the peak-stream switch uses.
    void AcquireNodeSet() override;
    void ReleaseNodeSet() override;
    KIRQL AcquirePackets() override;
    void ReleasePackets(KIRQL oldIrql) override;
    ULONG PeakStreamCount() override;
    void SetPeakStreamCount(ULONG count) override;
    BOOLEAN NodesAttached() override;
    void SetPeakFlag(BOOLEAN on, PRKEVENT event) override;
    void ZeroPeaks() override;
    void AcquireTimerResolution() override;
    void ReleaseTimerResolution() override;
    ULONG PostStreamCommand(ULONG command, ULONG value) override;
    ULONG CurrentRate() override;

    ConfigBinding* binding;
    UsbDevice* usbDevice;
    TimerResolutionUse* timerUse;
    ULONG unitIndex;
    UsbPipe* playbackPipe;
    UsbPipe* capturePipe;
    TransferSet playbackSet;
    TransferSet captureSet;
    PlaybackRecord playbackRecords[kRecordsPerSet];
    CaptureRecord captureRecords[kRecordsPerSet];
    EngineTransfer playback[kRecordsPerSet];
    EngineTransfer capture[kRecordsPerSet];
    // Maximum packet size of the capture pipe at the running rate; period in ms and count.
    ULONG captureMaxPacket;
    ULONG periodMs;
    ULONG periodCount;
    ULONG dropout;
    ULONG recovery;
    NodeMixer mixer;
    volatile LONG halted;
    EngineTiming timing;
    ULONG joinOffset;
    // Completions this start has waited in state 0 for another unit's sync.
    ULONG joinWaits;
    // Notification event: the capture stream is aligned, halted or stopped.
    KEVENT captureStarted;
    ULONG outputStarted;
    ClockManager clock;
    ULONG nextPlaybackFrame;
    ULONG nextCaptureFrame;
    EngineWorker worker;
    ULONG streamCommand;
    ULONG streamValue;
    ULONG streamResult;
    KEVENT streamAck;
    ULONG powerCommand;
    ULONG powerResult;
    KEVENT powerAck;
    ULONG flags;
    KSPIN_LOCK flagsLock;
    // Synchronization event, signalled when free: serialises clients and posters.
    KEVENT nodeSetMutex;
    volatile LONG mode; // 0 idle, 1 streaming
    volatile LONG powerState;
    IWaveRateSet* waveSet;
    IAsioClockSink* asio;
    // The unit's ASIO session; `asio` names it once the engine is set up.
    AsioSession asioSession;
    // The ASIO session's low-latency side (nullptr: no session, nothing to mix or mark).
    IAsioLowLatencySink* asioLowLatency;
    // Set at each start: low-latency mode, and the most frames one transfer carries.
    ULONG lowLatency;
    ULONG maxTransferFrames;
    // Low-latency queues in submission order (under the packet lock), and the first queued
    // playback transfer that the ASIO output has not filled yet.
    EngineTransfer* captureHead;
    EngineTransfer* captureTail;
    EngineTransfer* playbackHead;
    EngineTransfer* playbackTail;
    EngineTransfer* firstToFill;
    // Set once InitEngine ran; the transfer buffers are allocated.
    volatile LONG initialised;
    ULONG buffersAllocated;
    // Completed transfers (for the timing checks and the demonstration).
    volatile LONG captureCompletions;
    volatile LONG playbackCompletions;
    volatile LONG restarts;
};

// Set-up (StreamEngine.cpp).
_IRQL_requires_max_(PASSIVE_LEVEL)
void InitEngine(StreamEngine* engine, UsbPipe* playbackPipe, UsbPipe* capturePipe, ConfigBinding* binding,
                TimerResolutionUse* timerUse, ULONG unitIndex, UsbDevice* usbDevice);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG AllocateTransferBuffers(StreamEngine* engine, ULONG bytes);
_IRQL_requires_max_(PASSIVE_LEVEL)
void FreeTransferBuffers(StreamEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL)
void EngineTeardown(StreamEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SettingsCommand(StreamEngine* engine, ULONG command, ULONG64 a = 0, ULONG b = 0);

// Worker and posting (EngineWorker.cpp).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG PostPowerCommand(StreamEngine* engine, ULONG command);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG RequestRestart(StreamEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG RequestClockCheck(StreamEngine* engine);
// Lowers the unit's running ASIO session to its resynchronising state: its first clock sync
// after the restart puts its rings where the first running unit's stand.
_IRQL_requires_max_(DISPATCH_LEVEL)
void ResyncAsioSession(StreamEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG StartWorker(StreamEngine* engine);

// Streaming (EngineStreaming.cpp), on the worker thread.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG StartStreaming(StreamEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL)
void StopStreaming(StreamEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG IsStreaming(StreamEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG HaltEngine(StreamEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SetEngineRate(StreamEngine* engine, ULONG rate);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG RunningRate(StreamEngine* engine);

// Clients (EngineClients.cpp), with the node-set mutex held.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG EngineAttach(StreamEngine* engine, NodeSet* nodeSet, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL)
void EngineDetach(StreamEngine* engine, NodeSet* nodeSet);
// Takes the node-set mutex around the detach.
_IRQL_requires_max_(PASSIVE_LEVEL)
void EngineDetachLocked(StreamEngine* engine, NodeSet* nodeSet);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG EngineHasClient(StreamEngine* engine);

// The data path (CapturePath.cpp, CaptureData.cpp, UnitStartStates.cpp, PlaybackPath.cpp,
// LowLatency*.cpp), under the capture set's completion lock and the packet lock unless said.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG PrepareIsoSets(StreamEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL)
void FreeIsoRequests(StreamEngine* engine);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG Prime(StreamEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SubmitCapture(StreamEngine* engine);
// A capture transfer of `packets` packets (the join's short transfer); the record keeps its
// regular count.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SubmitShortCapture(StreamEngine* engine, ULONG packets);
// One completed capture transfer (the body of the capture completion routine).
_IRQL_requires_max_(DISPATCH_LEVEL)
void OnCaptureComplete(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN error);
// Copies a completed capture transfer to the bank-0 capture nodes; answers its frames.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CaptureFrames(StreamEngine* engine, EngineTransfer* transfer);
// The same count without copying (the dropout rule included).
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CountCaptureFrames(StreamEngine* engine, EngineTransfer* transfer);
// The unit start states: the join (state 0) and the playback alignment (state 4); 1 when the
// completion ends there.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG JoinStep(StreamEngine* engine, EngineTransfer* transfer);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG AlignPlayback(StreamEngine* engine, EngineTransfer* transfer);
// One playback transfer of `frames` frames rendered from the bank-0 nodes, or silent.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SendPlayback(StreamEngine* engine, ULONG frames);
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SendSilentPlayback(StreamEngine* engine, ULONG frames);
// A silent playback transfer of `packets` packets (the alignment's short transfer).
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SendShortSilentPlayback(StreamEngine* engine, ULONG frames, ULONG packets);
_IRQL_requires_max_(DISPATCH_LEVEL)
void OnPlaybackComplete(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN error);
// The signed distance a - b of two 32-bit bus frame numbers (right across the counter's wrap).
inline LONG FrameDistance(ULONG a, ULONG b)
{
    return (LONG)(a - b);
}
// A transfer's length in bus frames (1 ms).
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG TransferMs(StreamEngine* engine, ULONG packets);

// Low-latency mode (LowLatencyCapture.cpp, LowLatencyOutput.cpp), under the packet lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
void QueueAppend(EngineTransfer** head, EngineTransfer** tail, EngineTransfer* transfer);
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN QueueRemove(EngineTransfer** head, EngineTransfer** tail, EngineTransfer* transfer);
_IRQL_requires_max_(DISPATCH_LEVEL)
void EmptyQueues(StreamEngine* engine);
// Copies the arrived packets of a capture transfer to the bank-1 capture nodes; 1 when every
// packet has been copied.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG EarlyCapture(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN completed, ULONG* total);
// Early capture of the capture queue from its head, removing finished transfers.
_IRQL_requires_max_(DISPATCH_LEVEL)
void DrainCaptureQueue(StreamEngine* engine);
// The session state through the low-latency sink (0 without a session).
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG AsioSessionState(StreamEngine* engine);
// The low-latency output start at bus frame `frame`.
_IRQL_requires_max_(DISPATCH_LEVEL)
void StartOutput(StreamEngine* engine, ULONG frame);
// Fills due queued playback transfers with the ASIO output; 0 when a packet was late.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG OutputReady(StreamEngine* engine, ULONG frame);
// A late packet: the shared buffer is marked driver-stopped and the engine halts.
_IRQL_requires_max_(DISPATCH_LEVEL)
void StopForLateOutput(StreamEngine* engine);
// The tick's low-latency drain (takes the packet lock).
_IRQL_requires_max_(DISPATCH_LEVEL)
void LowLatencyDrain(StreamEngine* engine);
// The ASIO output-ready request: fills the output, then copies arrived capture data; 1 when a
// packet was late (the engine halts). Takes the packet lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG AsioOutputReady(StreamEngine* engine);
