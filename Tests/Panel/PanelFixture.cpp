#include "PanelFixture.h"

namespace PanelTest {

BEGIN_MESSAGE_MAP(TestStage, CWnd)
ON_MESSAGE(WM_UNIT_EVENT, OnUnitEvent)
ON_MESSAGE(WM_RATE_WARNING, OnRateWarning)
ON_WM_TIMER()
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(TestPanel, CCplPnlWnd)
ON_MESSAGE(WM_RATE_WARNING, OnRateWarning)
END_MESSAGE_MAP()

void PanelFixture::SetUp()
{
    machine_.Start();
    scope_.emplace(machine_.Process64());
    std::string error;
    module_ = Platform::LoadResourceModule(PANEL_RES_PATH, u"VXDP4420.exe", &error);
    ASSERT_NE(module_, nullptr) << error;
    Platform::SetMainResourceModule(module_);
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&gdiplus_, &input, nullptr), Gdiplus::Ok);
    devices_ = std::make_unique<CCplDevTh>();
    stage_ = std::make_unique<TestStage>(devices_.get());
    ASSERT_TRUE(stage_->CreateStage());
    FillPathTable(paths_);
}

void PanelFixture::TearDown()
{
    if (panel_ != nullptr && panel_->GetSafeHwnd() != nullptr) {
        panel_->DestroyWindow();
    }
    panel_.reset();
    if (started_) {
        devices_->Stop();
    }
    if (stage_ != nullptr && stage_->GetSafeHwnd() != nullptr) {
        stage_->DestroyWindow();
    }
    Platform::HostPumpMessages();
    stage_.reset();
    devices_.reset();
    Gdiplus::GdiplusShutdown(gdiplus_);
    Platform::SetMainResourceModule(nullptr);
    Platform::UnloadResourceModule(module_);
    scope_.reset();
    machine_.Finish();
}

int PanelFixture::Plug()
{
    int unit = machine_.Plug();
    Run(50);
    return unit;
}

void PanelFixture::StartDevices(bool ticks)
{
    ASSERT_TRUE(devices_->Init(stage_.get()));
    started_ = true;
    if (ticks) {
        stage_->StartTicks();
    }
}

TestPanel& PanelFixture::MakePanel()
{
    panel_ = std::make_unique<TestPanel>();
    panel_->unitPaths = paths_;
    EXPECT_TRUE(panel_->CreatePanel(stage_.get()));
    return *panel_;
}

} // namespace PanelTest
