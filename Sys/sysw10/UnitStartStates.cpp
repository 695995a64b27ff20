// The unit start states' two waiting steps: the join (state 0), which puts this unit's capture
// transfers on the millisecond grid of a unit already running, and the playback alignment
// (state 4), which lines the first playback transfer up with the capture sync frame.
//
// Frame numbers are 32-bit bus frame counts that wrap; every difference between two of them is
// taken as a signed 32-bit distance (FrameDistance), which is right across the wrap. (Taking
// the unsigned difference and subtracting one more when the first is below the second would
// misplace the grid by 1 ms whenever the counter wraps between the two frames.)
#include "AdapterObject.h"
#include "StreamEngine.h"

namespace {

constexpr LONG kStateJoined = 2;
constexpr LONG kStateShortInFlight = 1;
constexpr LONG kStateReady = 5;
constexpr LONG kStateSync = 3;

void SetState(StreamEngine* engine, LONG state)
{
    SettingsCommand(engine, SETTINGS_SET_STREAM_STATE, engine->unitIndex, (ULONG)state);
}

ULONG PacketsPerMs(StreamEngine* engine)
{
    return engine->binding->highSpeed != 0 ? 8 : 1;
}

// The completions a unit in state 0 waits for another one's sync before it starts on its own
// grid: half a second, many times what a start takes.
ULONG JoinWaitLimit(StreamEngine* engine)
{
    return engine->periodMs != 0 ? 500 / engine->periodMs : 500;
}

// x mod p in 0 .. p - 1 for a signed x.
ULONG PositiveModulo(LONG x, ULONG p)
{
    LONG r = (LONG)((LONGLONG)x % (LONGLONG)p);
    return (ULONG)(r < 0 ? r + (LONG)p : r);
}

} // namespace

ULONG JoinStep(StreamEngine* engine, EngineTransfer* transfer)
{
    ULONG unit = engine->unitIndex;
    // Marked and looked in one hold of the slot lock: of two units joining at once, the later
    // one sees the earlier.
    LONG other = (LONG)SettingsCommand(engine, SETTINGS_JOIN_RUNNING_UNIT, unit);
    LONG otherState =
        other >= 0 ? (LONG)SettingsCommand(engine, SETTINGS_GET_STREAM_STATE, (ULONG)other) : -1;
    // Two units both in state 0: the lower unit goes first, as both sides decide. A unit that
    // never gets to its sync (halted, gone) is waited for only so long.
    BOOLEAN otherFirst = otherState > 0 || (otherState == 0 && (ULONG)other < unit);
    if (otherState < kStateSync && (!otherFirst || engine->joinWaits >= JoinWaitLimit(engine))) {
        SetState(engine, kStateJoined);
        return 0;
    }
    if (otherState < kStateSync) {
        // The other unit has no sync yet: this one goes round in state 0.
        engine->joinWaits += 1;
        SubmitCapture(engine);
        return 1;
    }
    ULONG startFrame = transfer->record->urb->UrbIsochronousTransfer.StartFrame;
    ULONG otherFrame = (ULONG)SettingsCommand(engine, SETTINGS_GET_CAPTURE_LAST_FRAME, (ULONG)other);
    ULONG period = engine->periodMs;
    ULONG r = PositiveModulo(FrameDistance(startFrame, otherFrame), period);
    if (r == 0) {
        SetState(engine, kStateJoined);
        return 0;
    }
    // One short transfer of (period - r) ms moves every later transfer onto the other grid.
    ULONG packets = (period - r) * PacketsPerMs(engine);
    if (SubmitShortCapture(engine, packets)) {
        engine->joinOffset = packets;
        SetState(engine, kStateShortInFlight);
    }
    return 1;
}

ULONG AlignPlayback(StreamEngine* engine, EngineTransfer* transfer)
{
    ULONG unit = engine->unitIndex;
    if (SettingsCommand(engine, SETTINGS_GET_PLAYBACK_ACTIVE, unit) == 0) {
        // No playback transfer has completed yet: silence keeps the playback pipe fed.
        if (SendSilentPlayback(engine, CountCaptureFrames(engine, transfer))) {
            SubmitCapture(engine);
        }
        return 1;
    }
    ULONG reference = (ULONG)SettingsCommand(engine, SETTINGS_GET_PLAYBACK_REF_FRAME, unit);
    ULONG sync = (ULONG)SettingsCommand(engine, SETTINGS_GET_CAPTURE_REF_FRAME, unit);
    ULONG period = engine->periodMs;
    LONG lag = FrameDistance(reference, sync);
    if (lag < 0) {
        // Playback started before the sync frame (never on a chained pipe): only the lag
        // within a period matters.
        lag = (LONG)PositiveModulo(lag, period);
    }
    if (lag == 0) {
        SetState(engine, kStateReady);
        return 0;
    }
    if (!SubmitCapture(engine)) {
        return 1;
    }
    if ((ULONG)lag > period) {
        // Measured again at the next completion, a period earlier.
        SettingsCommand(engine, SETTINGS_SET_PLAYBACK_REF_FRAME, unit, reference - period);
        return 1;
    }
    SetState(engine, kStateReady);
    if ((ULONG)lag == period) {
        return 1;
    }
    ULONG frames = CountCaptureFrames(engine, transfer);
    if (frames != 0) {
        // (period - lag) ms of silence carrying the same share of this transfer's frames; at
        // most 80 packets x 5760 frames, computed in 64 bits.
        ULONG packets = (period - (ULONG)lag) * PacketsPerMs(engine);
        ULONG regular = transfer->regularPackets != 0 ? transfer->regularPackets : 1;
        ULONG shortFrames = (ULONG)((ULONGLONG)frames * packets / regular);
        SendShortSilentPlayback(engine, shortFrames, packets);
    }
    return 1;
}
