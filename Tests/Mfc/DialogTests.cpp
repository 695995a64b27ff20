// CDialog from the panel's .res: the device settings dialog with the combo items of its initial
// data, dialog data exchange both ways, controls joined through DDX_Control, modal runs ended by
// the standard buttons, and modeless dialogs.
#include "MfcTestSupport.h"

#include "DrvProp3/resource.h"

using namespace MfcTests;

namespace {

class DeviceSettings : public CDialog
{
public:
    DeviceSettings(CWnd* parent) : CDialog(IDD_DEVICE_SETTINGS, parent) {}
    int digitalIn = 1;
    int autoSens = 0;
    CComboBox digitalOut;
    int initCalls = 0;
    UINT endWith = 0; // a button to press once the dialog is up (modal runs)

    void DoDataExchange(CDataExchange* dx) override
    {
        DDX_Radio(dx, IDC_DIGITAL_IN_AUTO, digitalIn);
        DDX_Radio(dx, IDC_AUTO_SENS_AUTO, autoSens);
        DDX_Control(dx, IDC_DIGITAL_OUT, digitalOut);
    }
    BOOL OnInitDialog() override
    {
        ++initCalls;
        CDialog::OnInitDialog();
        if (endWith != 0) {
            // The user picks AUTO, then presses the button.
            CheckRadioButton(m_hWnd, IDC_DIGITAL_IN_AUTO, IDC_DIGITAL_IN_OFF, IDC_DIGITAL_IN_AUTO);
            PostMessage(WM_COMMAND, MAKEWPARAM(endWith, BN_CLICKED), 0);
        }
        return TRUE;
    }
};

class DriverSettings : public CDialog
{
public:
    DriverSettings(CWnd* parent) : CDialog(IDD_DRIVER_SETTINGS, parent) {}
    int directMonitor = 1;
    void DoDataExchange(CDataExchange* dx) override { DDX_Check(dx, IDC_ASIO_DIRECT_MONITOR, directMonitor); }
};

class Dialogs : public MfcTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(owner.CreateEx(0, nullptr, L"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 600, 500,
                                   nullptr, nullptr));
    }
    void TearDown() override { owner.DestroyWindow(); }
    bool Checked(const CDialog& d, int id) { return IsDlgButtonChecked(d.m_hWnd, id) == BST_CHECKED; }
    CWnd owner;
};

TEST_F(Dialogs, InitialDataFillsTheCombo)
{
    DeviceSettings dialog(&owner);
    ASSERT_TRUE(dialog.Create(IDD_DEVICE_SETTINGS, &owner));
    EXPECT_EQ(dialog.initCalls, 1);
    ASSERT_EQ(dialog.digitalOut.GetSafeHwnd(), GetDlgItem(dialog.m_hWnd, IDC_DIGITAL_OUT))
        << "joined by DDX_Control";
    ASSERT_EQ(dialog.digitalOut.GetCount(), 3);
    const wchar_t* expected[] = {L"DIRECT MIX", L"WAVE OUT 1-2", L"WAVE OUT 3-4"};
    for (int i = 0; i < 3; ++i) {
        CString text;
        dialog.digitalOut.GetLBText(i, text);
        EXPECT_TRUE(text == expected[i]) << i;
    }
    dialog.DestroyWindow();
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

TEST_F(Dialogs, RadioExchangeBothWays)
{
    DeviceSettings dialog(&owner);
    ASSERT_TRUE(dialog.Create(IDD_DEVICE_SETTINGS, &owner));
    // OnInitDialog wrote the members: second button of the first group, first of the second.
    EXPECT_FALSE(Checked(dialog, IDC_DIGITAL_IN_AUTO));
    EXPECT_TRUE(Checked(dialog, IDC_DIGITAL_IN_OFF));
    EXPECT_TRUE(Checked(dialog, IDC_AUTO_SENS_AUTO));
    EXPECT_FALSE(Checked(dialog, IDC_AUTO_SENS_MANUAL));

    CheckRadioButton(dialog.m_hWnd, IDC_AUTO_SENS_AUTO, IDC_AUTO_SENS_MANUAL, IDC_AUTO_SENS_MANUAL);
    CheckRadioButton(dialog.m_hWnd, IDC_DIGITAL_IN_AUTO, IDC_DIGITAL_IN_OFF, IDC_DIGITAL_IN_AUTO);
    ASSERT_TRUE(dialog.UpdateData(TRUE));
    EXPECT_EQ(dialog.digitalIn, 0);
    EXPECT_EQ(dialog.autoSens, 1) << "the group ends at the next WS_GROUP item";

    // No button checked reads as -1; -1 written clears the group.
    dialog.autoSens = -1;
    ASSERT_TRUE(dialog.UpdateData(FALSE));
    EXPECT_FALSE(Checked(dialog, IDC_AUTO_SENS_AUTO));
    EXPECT_FALSE(Checked(dialog, IDC_AUTO_SENS_MANUAL));
    dialog.autoSens = 5;
    ASSERT_TRUE(dialog.UpdateData(TRUE));
    EXPECT_EQ(dialog.autoSens, -1);
    dialog.DestroyWindow();
}

TEST_F(Dialogs, CheckExchangeAndMissingItem)
{
    DriverSettings dialog(&owner);
    ASSERT_TRUE(dialog.Create(IDD_DRIVER_SETTINGS, &owner));
    EXPECT_TRUE(Checked(dialog, IDC_ASIO_DIRECT_MONITOR));
    CheckDlgButton(dialog.m_hWnd, IDC_ASIO_DIRECT_MONITOR, BST_UNCHECKED);
    ASSERT_TRUE(dialog.UpdateData(TRUE));
    EXPECT_EQ(dialog.directMonitor, 0);
    dialog.DestroyWindow();

    // The same exchange on a dialog without that item fails the pass.
    DriverSettings wrong(&owner);
    wrong.m_nIDHelp = IDD_DEVICE_SETTINGS;
    ASSERT_TRUE(wrong.Create(IDD_DEVICE_SETTINGS, &owner));
    EXPECT_FALSE(wrong.UpdateData(TRUE));
    wrong.DestroyWindow();
}

TEST_F(Dialogs, ModalRunsEndWithTheStandardButtons)
{
    struct Case
    {
        UINT button;
        INT_PTR result;
        int digitalIn; // OK reads the controls back, Cancel does not
    };
    const Case cases[] = {{IDOK, IDOK, 0}, {IDCANCEL, IDCANCEL, 1}};
    for (const Case& c : cases) {
        DeviceSettings dialog(&owner);
        dialog.endWith = c.button;
        EXPECT_EQ(dialog.DoModal(), c.result) << c.button;
        EXPECT_EQ(dialog.m_hWnd, nullptr);
        EXPECT_EQ(dialog.digitalIn, c.digitalIn);
        EXPECT_EQ(dialog.initCalls, 1);
    }
}

TEST_F(Dialogs, MissingTemplateFails)
{
    CDialog dialog(9999, &owner);
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_FALSE(dialog.Create(9999, &owner));
}

} // namespace
