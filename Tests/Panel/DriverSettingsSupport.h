// The driver settings dialog on the panel machine: the dialog made modeless over the test stage
// (its handlers are the modal run's), or run modally with a script of steps that a thread timer
// plays inside the modal loop at given virtual times; the kernel's settings block read and written
// as a program would, and the texts and states of the dialog's controls.
#pragma once

#include "DrvProp3/DrvPropDlg.h"
#include "DrvProp3/resource.h"
#include "ModalScript.h"
#include "PanelFixture.h"
#include "Shared/ControlRecords.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace PanelTest {

class DriverSettingsFixture : public PanelFixture
{
protected:
    void TearDown() override
    {
        if (dialog_ != nullptr && dialog_->GetSafeHwnd() != nullptr) {
            dialog_->DestroyWindow();
        }
        dialog_.reset();
        PanelFixture::TearDown();
    }

    // The dialog as the stage builds it: the four unit paths filled in.
    CDrvPropDlg& NewDialog()
    {
        dialog_ = std::make_unique<CDrvPropDlg>(&Stage());
        FillPathTable(dialog_->unitPaths);
        return *dialog_;
    }
    // A modeless dialog over the stage; false when it ended at once.
    bool Open()
    {
        CDrvPropDlg& dialog = NewDialog();
        if (!dialog.Create(IDD_DRIVER_SETTINGS, &Stage()) || dialog.endedWithFailure) {
            return false;
        }
        dialog.ShowWindow(SW_SHOW);
        Platform::HostPumpMessages();
        return true;
    }
    CDrvPropDlg& Dialog() { return *dialog_; }

    HWND Item(int id) const { return ::GetDlgItem(dialog_->m_hWnd, id); }
    std::u16string Text(int id) const { return Platform::HostWindowText(Item(id)); }
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    bool Checked(int id) const { return IsDlgButtonChecked(dialog_->m_hWnd, id) == BST_CHECKED; }
    // The texts of a combo box's items and their item data.
    std::vector<std::pair<std::u16string, DWORD_PTR>> Items(int id) const
    {
        std::vector<std::pair<std::u16string, DWORD_PTR>> items;
        HWND combo = Item(id);
        int count = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            WCHAR text[64] = {};
            SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            items.emplace_back(std::u16string(reinterpret_cast<const char16_t*>(text)),
                               static_cast<DWORD_PTR>(SendMessageW(combo, CB_GETITEMDATA, i, 0)));
        }
        return items;
    }
    // A click on a button as the user makes it (BN_CLICKED to the dialog, check boxes toggled).
    void Click(int id)
    {
        Platform::HostClick(Platform::HostCentreOf(Item(id)));
        Platform::HostPumpMessages();
    }
    // The slider moved by the keyboard (the trackbar tells the dialog with WM_HSCROLL).
    void MoveSlider(int to)
    {
        HWND slider = Item(IDC_BUFFER_SLIDER);
        int at = static_cast<int>(SendMessageW(slider, TBM_GETPOS, 0, 0));
        while (at != to) {
            SendMessageW(slider, WM_KEYDOWN, to > at ? VK_RIGHT : VK_LEFT, 0);
            int now = static_cast<int>(SendMessageW(slider, TBM_GETPOS, 0, 0));
            if (now == at) {
                break;
            }
            at = now;
        }
    }
    // A combo box item chosen as the user does: the selection, then CBN_SELCHANGE to the dialog.
    void Choose(int id, int item)
    {
        SendMessageW(Item(id), CB_SETCURSEL, static_cast<WPARAM>(item), 0);
        SendMessageW(dialog_->m_hWnd, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(Item(id)));
    }

    // The kernel driver's requested block, as the ASIO driver and the panel read it.
    UnitSettingsBlock KernelSettings(int slot = 0)
    {
        SettingsRequest request = {};
        EXPECT_TRUE(UnitIoctl(paths_[slot].devicePath, IOCTL_SETTINGS_GET, &request, sizeof(request)));
        return request.settings;
    }
    // Writes a block to the kernel driver; answers its pending state.
    ULONG WriteKernelSettings(const UnitSettingsBlock& block, int slot = 0)
    {
        SettingsRequest request = {};
        request.settings = block;
        EXPECT_TRUE(UnitIoctl(paths_[slot].devicePath, IOCTL_SETTINGS_SET, &request, sizeof(request)));
        return request.result;
    }
    ULONG KernelPending(int slot = 0)
    {
        ULONG pending = 0;
        EXPECT_TRUE(
            UnitIoctl(paths_[slot].devicePath, IOCTL_SETTINGS_GET_PENDING, &pending, sizeof(pending)));
        return pending;
    }

    // Message boxes shown since the last call, by text.
    std::vector<std::u16string> MessageBoxes()
    {
        std::vector<std::u16string> texts;
        for (const Platform::HostModalRecord& r : Platform::HostModalRecords()) {
            if (r.kind == "MessageBox") {
                texts.push_back(r.text);
            }
        }
        Platform::HostClearModalRecords();
        return texts;
    }
    static std::u16string StringOf(UINT id)
    {
        CString text;
        text.LoadString(id);
        return std::u16string(reinterpret_cast<const char16_t*>(static_cast<LPCWSTR>(text)));
    }

    std::unique_ptr<CDrvPropDlg> dialog_;
};

} // namespace PanelTest
