// The whole machine: the driver settings changed in the panel while an ASIO host streams through
// the ASIO driver and the kernel driver. The new buffer size waits for the stream, the panel says
// so, the ASIO driver asks the host for a reset, and once the host has stopped and released the
// driver the settings take effect: the host made anew gets the new preferred size and streams
// with it.
#include "DriverSettingsSupport.h"

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Clients/AsioHost.h"
#include "Sim/Core/Machine.h"

namespace PanelTest {
namespace {

constexpr LONG kAsioOk = 0;

class DriverSettingsRoad : public DriverSettingsFixture
{
protected:
    void SetUp() override
    {
        DriverSettingsFixture::SetUp();
        Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\CLSID");
        Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\WOW6432Node\\CLSID");
        Platform::InstallLinkedModule(AsioDriverModule());
    }
    void TearDown() override
    {
        host_.reset();
        DriverSettingsFixture::TearDown();
    }

    // An ASIO host program in a process of its own: the driver registered, made and initialised.
    Sim::AsioHost& StartHost()
    {
        if (hostProcess_ == nullptr) {
            hostProcess_ = &machine_.Machine().CreateProcess("host.exe", false);
        }
        host_ = std::make_unique<Sim::AsioHost>(*hostProcess_);
        EXPECT_EQ(host_->RegisterServer(AsioDriverPath()), 0);
        EXPECT_EQ(host_->Create("TALO-STATION"), 0);
        EXPECT_EQ(host_->Init(), 1);
        return *host_;
    }

    Sim::Process* hostProcess_ = nullptr;
    std::unique_ptr<Sim::AsioHost> host_;
};

TEST_F(DriverSettingsRoad, ABufferSizeAppliedWhileAHostStreamsWaitsForItAndReachesItsNextBuffers)
{
    Plug();
    // Normal mode at index 5: 256 samples at 44100 Hz.
    UnitSettingsBlock block = KernelSettings();
    block.asioLL2 = 0;
    block.bufSize2 = 5;
    WriteKernelSettings(block);
    Run(200);

    Sim::AsioHost& host = StartHost();
    Sim::AsioHost::Report report;
    ASSERT_EQ(host.Query(&report), kAsioOk);
    ASSERT_EQ(report.preferredSize, 256);
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    Run(500);
    ASSERT_GT(host.Switches(), 0u);

    // In the panel: index 7 (512 samples), Apply, then Close without another edit.
    std::u16string labelBefore, labelAfter;
    std::vector<std::pair<std::u16string, DWORD_PTR>> ratesWhileStreaming;
    uint64_t resetsAfterApply = 0;
    ULONG pendingAfterApply = 0;
    CDrvPropDlg& dialog = NewDialog();
    Platform::HostScriptAnswer("MessageBox", IDOK); // Apply: the settings wait for the stream
    Platform::HostScriptAnswer("MessageBox", IDOK); // Close: still waiting
    ModalScript script({{100,
                         [&] {
                             labelBefore = Text(IDC_BUFFER_SIZE);
                             ratesWhileStreaming = Items(IDC_RATE_LIST);
                             MoveSlider(7);
                             labelAfter = Text(IDC_BUFFER_SIZE);
                             Click(IDC_APPLY);
                         }},
                        {400, [&] {
                             resetsAfterApply = host.ResetRequests();
                             pendingAfterApply = KernelPending();
                             Click(IDOK);
                         }}});
    EXPECT_EQ(script.Play([&] { return dialog.DoModal(); }), IDOK);
    EXPECT_EQ(script.Played(), 2u);
    EXPECT_EQ(labelBefore, u"  256 samples ( 44100 Hz)")
        << "the running session's rate and the block's index";
    EXPECT_EQ(labelAfter, u"  512 samples ( 44100 Hz)");
    using ItemList = std::vector<std::pair<std::u16string, DWORD_PTR>>;
    EXPECT_EQ(ratesWhileStreaming, (ItemList{{u" 44100 Hz", 44100}}))
        << "a streaming unit offers its rate only";
    EXPECT_EQ(MessageBoxes(),
              (std::vector<std::u16string>{StringOf(IDS_DEVICE_IN_USE), StringOf(IDS_DEVICE_IN_USE)}));
    EXPECT_EQ(pendingAfterApply, kSettingsPendingStream);
    EXPECT_GE(resetsAfterApply, 1u) << "the ASIO driver asked its host for a reset";
    EXPECT_EQ(KernelSettings().bufSize2, 7u);

    // The host streams on with its buffers until it acts on the reset.
    uint64_t before = host.Switches();
    Run(500);
    EXPECT_GT(host.Switches(), before);
    EXPECT_EQ(host.BufferFrames(), 256);
    EXPECT_EQ(host.MissedSwitches(), 0u);

    // The host answers the reset as hosts do: it stops, releases the driver and makes it anew.
    host.Close();
    Run(100);
    EXPECT_EQ(KernelPending(), 0u) << "the last stream has ended: the settings are active";
    Sim::AsioHost& again = StartHost();
    ASSERT_EQ(again.Query(&report), kAsioOk);
    EXPECT_EQ(report.preferredSize, 512);
    ASSERT_EQ(again.CreateBuffers(), kAsioOk);
    EXPECT_EQ(again.BufferFrames(), 512);
    ASSERT_EQ(again.Start(), kAsioOk);
    Run(1000);
    uint64_t switches = again.Switches();
    EXPECT_GE(switches + 2, 44100u / 512);
    EXPECT_LE(switches, 44100u / 512 + 2);
    EXPECT_EQ(again.MissedSwitches(), 0u);
    EXPECT_EQ(again.ResetRequests(), 0u);
    again.Close();
}

// The host ends its stream while Apply waits the 100 ms: the pending settings have taken effect
// by then, so no message is shown.
TEST_F(DriverSettingsRoad, AStreamEndingWithinTheWaitAfterApplyLeavesNothingToTell)
{
    Plug();
    UnitSettingsBlock block = KernelSettings();
    block.asioLL2 = 0;
    WriteKernelSettings(block);
    Run(200);
    Sim::AsioHost& host = StartHost();
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    Run(300);

    // A thread of the host program stops the stream once the new settings wait for it.
    struct Stopper
    {
        Sim::AsioHost* host;
        const WCHAR* path;
        bool sawPending = false;
        LONG stopped = -1;
        LONG disposed = -1;
        static DWORD WINAPI Run(LPVOID param)
        {
            auto* self = static_cast<Stopper*>(param);
            for (int i = 0; i < 40 && !self->sawPending; ++i) {
                Sleep(2);
                ULONG pending = 0;
                self->sawPending =
                    UnitIoctl(self->path, IOCTL_SETTINGS_GET_PENDING, &pending, sizeof(pending)) &&
                    pending == kSettingsPendingStream;
            }
            self->stopped = self->host->Stop();
            self->disposed = self->host->DisposeBuffers();
            return 0;
        }
    } stopper{&host, paths_[0].devicePath};
    HANDLE thread = nullptr;
    ULONG pendingAtSet = 0;
    CDrvPropDlg& dialog = NewDialog();
    ModalScript script({{100,
                         [&] {
                             MoveSlider(8);
                             pendingAtSet = KernelPending();
                             {
                                 Sim::ProcessScope scope(*hostProcess_);
                                 thread = CreateThread(nullptr, 0, &Stopper::Run, &stopper, 0, nullptr);
                             }
                             Click(IDC_APPLY);
                         }},
                        {400, [&] { Click(IDOK); }}});
    EXPECT_EQ(script.Play([&] { return dialog.DoModal(); }), IDOK);
    {
        Sim::ProcessScope scope(*hostProcess_);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    EXPECT_TRUE(stopper.sawPending) << "Apply was answered that the settings wait";
    EXPECT_EQ(stopper.stopped, kAsioOk);
    EXPECT_EQ(stopper.disposed, kAsioOk);
    EXPECT_EQ(pendingAtSet, 0u) << "nothing was waiting before Apply";
    EXPECT_TRUE(MessageBoxes().empty()) << "the stream ended within the wait";
    EXPECT_EQ(KernelPending(), 0u);
    EXPECT_EQ(KernelSettings().bufSize2, 8u);
    host.Release();
}

} // namespace
} // namespace PanelTest
