// A wave pin's stream: it lends port class a 100 ms cyclic buffer through its own IDmaChannel
// and attaches one WDM node per channel to the unit's streaming engine, which copies between
// that buffer and the isochronous pipes. Its slot (WaveFilters.h) keeps the buffer, the
// position and the rate hold from NewStream to the stream's last release.
#pragma once

#include "KernelApi.h"
#include "WaveFilters.h"

class WaveMiniport;

class WaveStream final : public IMiniportWaveCyclicStream,
                         public IDrmAudioStream,
                         public IDmaChannel,
                         public CUnknown
{
public:
    explicit WaveStream(PUNKNOWN outer);
    ~WaveStream() override;

    DECLARE_STD_UNKNOWN();
    IMP_IMiniportWaveCyclicStream;
    IMP_IDmaChannel;
    // IDrmAudioStream
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

    // Takes the slot and attaches it to the engine with the format; STATUS_SUCCESS or
    // STATUS_INSUFFICIENT_RESOURCES (nothing attached or held then).
    NTSTATUS Open(WaveMiniport* owner, WaveStreamSlot* streamSlot, ULONG channelLimit, BOOLEAN isCapture,
                  const WaveSlotFormat* format);

    WaveMiniport* miniport;
    WaveStreamSlot* slot;
    // The buffer as lent to the port and the size its DMA channel answers.
    UCHAR* dmaBuffer;
    ULONG dmaSize;
    ULONG running;
    // 1 from the open and after a STOP: the next RUN starts the position from 0. A PAUSE keeps it.
    ULONG fromStop;
    ULONG channelLimit;
    ULONG capture;
    // 1 once the stream holds the rate (from the attach to its release).
    ULONG holdsRate;
    // 1 while this stream owns the slot.
    ULONG ownsSlot;
};

// The slot's latency count at the unit's current rate (capture packets dropped at RUN).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG WaveLatencyCount(StreamEngine* engine);
