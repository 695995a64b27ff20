// The WaveCyclic port's DMA channel and its documented rules, the IRQL rows of the wave
// routines, and the audio engine client moving data through the miniport double's cyclic
// buffers on its own period.
#include "Platform/Nt/AllocationFaultHost.h"
#include "Tests/PortCls/WavePortFixture.h"
#include "Tests/Support/Verifier.h"

#include <cstring>
#include <numeric>

namespace PortClsTest {
namespace {

// Adds a WaveCyclic port interface and one master DMA channel, which has a 4096-byte maximum and
// no buffer yet, to the wave port fixture.
class WaveDmaFixture : public WavePortFixture
{
protected:
    WaveDmaFixture()
    {
        PVOID queried = nullptr;
        // QueryInterface adds a reference, and the destructor releases it after releasing the
        // channel.
        EXPECT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &queried), STATUS_SUCCESS);
        wave = static_cast<PPORTWAVECYCLIC>(queried);
        // The arguments are: no outer unknown, no resource list, a 4096-byte maximum, 32-bit
        // addresses but not 64-bit, and width and speed left as -1.
        EXPECT_EQ(wave->NewMasterDmaChannel(&dma, nullptr, nullptr, 4096, TRUE, FALSE, DMA_WIDTH(-1),
                                            DMA_SPEED(-1)),
                  STATUS_SUCCESS);
    }
    ~WaveDmaFixture() override
    {
        dma->Release();
        wave->Release();
    }

    // The IRQL is lowered back even when call throws, for example from a failing verifier check,
    // so the test never continues at a raised level.
    void Raised(KIRQL irql, const std::function<void()>& call)
    {
        KIRQL old;
        KeRaiseIrql(irql, &old);
        try {
            call();
        } catch (...) {
            KeLowerIrql(old);
            throw;
        }
        KeLowerIrql(old);
    }

    PPORTWAVECYCLIC wave = nullptr;
    PDMACHANNEL dma = nullptr;
};

TEST_F(WaveDmaFixture, TheBufferIsAllocatedOnceAndItsSizeSetBelowWhatWasAllocated)
{
    EXPECT_EQ(dma->MaximumBufferSize(), 4096u);
    EXPECT_EQ(dma->SystemAddress(), nullptr);
    // Sizes must lie between 1 and the channel's maximum of 4096.
    EXPECT_EQ(dma->AllocateBuffer(8192, nullptr), STATUS_INVALID_PARAMETER); // above the channel's maximum
    EXPECT_EQ(dma->AllocateBuffer(0, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(dma->AllocateBuffer(3840, nullptr), STATUS_SUCCESS);
    EXPECT_NE(dma->SystemAddress(), nullptr);
    EXPECT_EQ(dma->AllocatedBufferSize(), 3840u);
    EXPECT_EQ(dma->BufferSize(), 3840u);
    dma->SetBufferSize(1920);
    EXPECT_EQ(dma->BufferSize(), 1920u);
    EXPECT_EQ(dma->AllocatedBufferSize(), 3840u);
    EXPECT_EQ(dma->GetAdapterObject(), nullptr);

    // Once a buffer is held, a second allocation is a verifier failure. Neither this call nor the
    // oversized SetBufferSize changes the set size of 1920.
    ExpectVerifierFailure([&] { dma->AllocateBuffer(1024, nullptr); }, "IDmaChannel::AllocateBuffer");
    ExpectVerifierFailure([&] { dma->SetBufferSize(3841); }, "IDmaChannel::SetBufferSize");
    EXPECT_EQ(dma->BufferSize(), 1920u);

    UCHAR bytes[16];
    std::iota(bytes, bytes + 16, UCHAR(1));
    auto buffer = static_cast<PUCHAR>(dma->SystemAddress());
    // 3824 + 16 = 3840 ends exactly at the allocated size and lies past the set size of 1920.
    // Copies are bounded by the allocation, not by BufferSize.
    dma->CopyTo(buffer + 3824, bytes, 16);
    UCHAR back[16] = {};
    dma->CopyFrom(back, buffer + 3824, 16);
    EXPECT_EQ(std::memcmp(back, bytes, 16), 0);
    // 3825 + 16 runs one byte past the 3840 allocated bytes.
    ExpectVerifierFailure([&] { dma->CopyTo(buffer + 3825, bytes, 16); }, "IDmaChannel::CopyTo");
    ExpectVerifierFailure([&] { dma->CopyFrom(back, buffer - 1, 16); }, "IDmaChannel::CopyFrom");

    // Freeing clears both the address and the set size, after which a full 4096-byte allocation is
    // allowed again.
    dma->FreeBuffer();
    EXPECT_EQ(dma->SystemAddress(), nullptr);
    EXPECT_EQ(dma->BufferSize(), 0u);
    EXPECT_EQ(dma->AllocateBuffer(4096, nullptr), STATUS_SUCCESS); // again after the free
}

TEST_F(WaveDmaFixture, UnderLowResourcesAChannelIsRefusedCleanlyAndHadAgainAfter)
{
    // The nonzero preset shows that the failing call writes nullptr back.
    PDMACHANNEL made = reinterpret_cast<PDMACHANNEL>(1);
    // Only the next DMA channel allocation fails, so the second request succeeds.
    Platform::AllocationFailNext(Platform::AllocationKind::DmaChannel, 1);
    EXPECT_EQ(
        wave->NewMasterDmaChannel(&made, nullptr, nullptr, 64, TRUE, FALSE, DMA_WIDTH(-1), DMA_SPEED(-1)),
        STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(made, nullptr);
    ASSERT_EQ(
        wave->NewMasterDmaChannel(&made, nullptr, nullptr, 64, TRUE, FALSE, DMA_WIDTH(-1), DMA_SPEED(-1)),
        STATUS_SUCCESS);
    made->Release();
}

TEST_F(WaveDmaFixture, WaveRoutinesRefuseTheIrqlTheirRowsForbid)
{
    const std::pair<const char*, std::function<void()>> passiveOnly[] = {
        {"IDmaChannel::AllocateBuffer", [&] { dma->AllocateBuffer(64, nullptr); }},
        {"IDmaChannel::FreeBuffer", [&] { dma->FreeBuffer(); }},
        {"IPortWaveCyclic::NewMasterDmaChannel",
         [&] {
             PDMACHANNEL made = nullptr;
             wave->NewMasterDmaChannel(&made, nullptr, nullptr, 64, TRUE, FALSE, DMA_WIDTH(-1),
                                       DMA_SPEED(-1));
         }},
        {"PcRegisterPhysicalConnection", [&] { PcRegisterPhysicalConnection(fdo, port, 0, port, 3); }},
    };
    for (const auto& [name, call] : passiveOnly) {
        // Each of these routines called at APC_LEVEL must raise a verifier failure under its own
        // name.
        ExpectVerifierFailure([&] { Raised(APC_LEVEL, call); }, name);
    }
    // Notify may come at DISPATCH_LEVEL, from a completion or a DPC.
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    // No verifier failure is expected here.
    Raised(DISPATCH_LEVEL, [&] { wave->Notify(group); });
    group->Release();
}

class AudioEngineClientFixture : public WavePortFixture
{
protected:
    // The render data: a counting pattern of bytes.
    Sim::AudioEngineClient::Source Counting()
    {
        // next persists across calls of the source, so byte i of the whole stream is uint8_t(i),
        // even across period boundaries.
        return [this](uint8_t* data, size_t bytes) {
            for (size_t i = 0; i < bytes; ++i) {
                data[i] = uint8_t(next++);
            }
        };
    }

    uint64_t next = 0;
};

TEST_F(AudioEngineClientFixture, RenderReachesTheDeviceInOrderWithoutUnderruns)
{
    ULONG id = 0;
    ASSERT_EQ(Client().FindStreamingPin(false, &id), DWORD(ERROR_SUCCESS));
    std::vector<uint8_t> format;
    WaveRecord().intersectionStatus = STATUS_SUCCESS;
    ASSERT_EQ(Client().Intersect(id, Sim::AudioClientRange(48000), &format), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Client().Propose(id, format), DWORD(ERROR_SUCCESS));
    HANDLE pin = Pin(id, format);
    ASSERT_EQ(Client().StartRender(pin, Counting()), DWORD(ERROR_SUCCESS));
    Wait(2000);
    Client().StopStreaming();
    auto counters = Client().GetCounters();
    EXPECT_EQ(counters.underruns, 0u);
    EXPECT_EQ(counters.backwards, 0u);
    // At 48000 Hz with 8 bytes a frame, a 3840-byte period is 10 ms, so two seconds is 200
    // periods, and 190 leaves room for timing.
    EXPECT_GE(counters.periods, 190u);
    std::vector<uint8_t> rendered;
    {
        std::lock_guard<std::mutex> guard(WaveRecord().lock);
        rendered = WaveRecord().rendered;
    }
    // Two seconds of 2 x 32 bits at 48000 Hz went through (and what the device took while the
    // streaming thread ended, at most a period), every byte as the client wrote it.
    EXPECT_GE(rendered.size(), 768000u - 384);
    // 768000 = 2 s × 48000 × 8 bytes. The lower bound allows 384 bytes (1 ms) short, and the upper
    // bound allows one 3840-byte period plus 1 ms over.
    EXPECT_LE(rendered.size(), 768000u + 3840 + 384);
    size_t wrong = 0;
    for (size_t i = 0; i < rendered.size(); ++i) {
        // Counting starts at 0, so any lost, repeated or reordered byte breaks the equality of
        // byte i with uint8_t(i).
        wrong += rendered[i] != uint8_t(i);
    }
    EXPECT_EQ(wrong, 0u);
    // This is what the client wrote but the device had not taken when streaming stopped.
    EXPECT_LE(counters.bytesRendered - rendered.size(), 3840u * 3); // the lead and one period
    Client().ClosePin(pin);
}

TEST_F(AudioEngineClientFixture, CaptureRecordsWhatTheDeviceWroteInOrder)
{
    HANDLE pin = Pin(kWaveCapture);
    ASSERT_EQ(Client().StartCapture(pin), DWORD(ERROR_SUCCESS));
    Wait(1000);
    Client().StopStreaming();
    std::vector<uint8_t> captured = Client().Captured();
    EXPECT_EQ(Client().GetCounters().underruns, 0u);
    // One second is 384000 bytes. Two periods of 3840 are allowed short for the start and the
    // stop.
    EXPECT_GE(captured.size(), 384000u - 2 * 3840);
    size_t wrong = 0;
    for (size_t i = 0; i < captured.size(); ++i) {
        wrong += captured[i] != uint8_t(i);
    }
    EXPECT_EQ(wrong, 0u);
    Client().ClosePin(pin);
}

TEST_F(AudioEngineClientFixture, APeriodLongerThanTheLeadIsCountedAsUnderruns)
{
    HANDLE pin = Pin(kWaveRender);
    ASSERT_EQ(Client().StartRender(pin, Counting(), 20, 50), DWORD(ERROR_SUCCESS));
    Wait(500);
    Client().StopStreaming();
    // Over half a second, more than five underruns must be counted.
    EXPECT_GT(Client().GetCounters().underruns, 5u);
    Client().ClosePin(pin);
}

} // namespace
} // namespace PortClsTest
