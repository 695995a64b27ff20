// The WaveCyclic port with the device's notifications from DPCs on other processors while the
// audio engine client streams, polls positions, changes states and closes its pins, the last
// close unregistering the filter (parallel schedule; ThreadSanitizer runs it too).
#include "Tests/PortCls/WavePortFixture.h"

namespace PortClsTest {
namespace {

using WavePortConcurrencyTest = WavePortFixture;

TEST_F(WavePortConcurrencyTest, NotificationsFromOtherProcessorsWhilePinsStreamChangeStateAndClose)
{
    uint64_t next = 0;
    auto counting = [&next](uint8_t* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = uint8_t(next++);
        }
    };
    for (int round = 0; round < 3; ++round) {
        HANDLE render = Pin(kWaveRender);
        HANDLE capture = Pin(kWaveCapture);
        ASSERT_EQ(Client().StartRender(render, counting), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(Client().StartCapture(capture), DWORD(ERROR_SUCCESS));
        for (int i = 0; i < 20; ++i) {
            Wait(5);
            KSAUDIO_POSITION position;
            EXPECT_EQ(Client().GetPosition(capture, &position), DWORD(ERROR_SUCCESS));
            KSSTATE state;
            EXPECT_EQ(Client().GetState(render, &state), DWORD(ERROR_SUCCESS));
        }
        // A pause and a run again while the streaming threads go on.
        EXPECT_EQ(Client().SetState(capture, KSSTATE_PAUSE), DWORD(ERROR_SUCCESS));
        Wait(5);
        EXPECT_EQ(Client().SetState(capture, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
        Wait(20);
        WaveRecord().unregisterOnRelease = round == 2;
        // The pins close while the device still notifies.
        Client().ClosePin(render);
        Client().ClosePin(capture);
    }
    EXPECT_GT(Client().GetCounters().bytesCaptured, 0u);
    EXPECT_GT(WaveRecord().notifies, 30);
    EXPECT_EQ(WaveRecord().liveStreams, 0);
    EXPECT_TRUE(Platform::PortCls::SubdeviceInterfacePaths(fdo, KSCATEGORY_AUDIO).empty());
}

} // namespace
} // namespace PortClsTest
