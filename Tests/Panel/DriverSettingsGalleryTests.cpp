// The driver settings dialog and the 192 kHz warning as pictures for the gallery's folder
// (dialog-driver-settings.png, dialog-rate-warning.png), with a unit present.
#include "DriverSettingsSupport.h"

#include "DrvProp3/DrvWarnDlg.h"

#include <filesystem>

namespace PanelTest {
namespace {

std::string PicturePath(const char* name)
{
    std::filesystem::create_directories(PANEL_GALLERY_DIR);
    return std::string(PANEL_GALLERY_DIR) + "/" + name;
}

class DriverSettingsGallery : public DriverSettingsFixture
{
};

TEST_F(DriverSettingsGallery, TheDialogsArePictured)
{
    Plug();
    Plug();
    ASSERT_TRUE(Open());
    MoveSlider(3);
    Run(400);
    EXPECT_TRUE(Platform::HostSaveWindowPng(Dialog().m_hWnd, PicturePath("dialog-driver-settings.png")));

    CDrvWarnDlg warning(&Stage());
    bool saved = false;
    ModalScript script({{50, [&] {
                             saved = Platform::HostSaveWindowPng(warning.m_hWnd,
                                                                 PicturePath("dialog-rate-warning.png"));
                             SendMessageW(warning.m_hWnd, WM_COMMAND, IDCANCEL, 0);
                         }}});
    EXPECT_EQ(script.Play([&] { return warning.DoModal(); }), IDCANCEL);
    EXPECT_TRUE(saved);
}

} // namespace
} // namespace PanelTest
