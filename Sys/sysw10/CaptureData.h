// The per-packet pieces of the capture data that the completed path and the low-latency early
// capture share.
#pragma once

#include "KernelApi.h"

class StreamEngine;
struct EngineTransfer;

// Capture channels at the running rate (6, or 2 at 192000 Hz).
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CaptureChannels(StreamEngine* engine);
// The frames of packet `index` of `length` bytes and their source (nullptr: a dropout, whose
// frames are the dropout fill's silence). Runs the dropout scan: sets the dropout flag, or the
// recovery flag at the first good packet after one.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG ClassifyCapturePacket(StreamEngine* engine, EngineTransfer* transfer, ULONG index, ULONG length,
                            const UCHAR** source);
// WriteCapture of one packet's frames on the capture lists of `bank`: the channels the rate
// carries from `source` (silence when nullptr), the others silent; raises the capture peaks.
_IRQL_requires_max_(DISPATCH_LEVEL)
void WriteCapturePacket(StreamEngine* engine, ULONG bank, const UCHAR* source, ULONG frames);
