// The 192 kHz warning dialog: its text, the "don't show" box from and to the profile.
#include "DrvProp3/DrvWarnDlg.h"

#include "DrvProp3/Profile.h"
#include "DrvProp3/resource.h"

CDrvWarnDlg::CDrvWarnDlg(CWnd* parent) : CDialog(IDD_RATE_WARNING, parent) {}

void CDrvWarnDlg::DoDataExchange(CDataExchange* dx)
{
    CDialog::DoDataExchange(dx);
    DDX_Check(dx, IDC_WARNING_HIDE, dontShowAgain);
}

BOOL CDrvWarnDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    CString text;
    if (text.LoadString(IDS_WARNING_TITLE)) {
        SetWindowText(text);
    }
    // At 192 kHz the unit carries two inputs and two outputs.
    text.Format(IDS_WARNING_192K, 2, 2);
    if (CWnd* item = GetDlgItem(IDC_WARNING_TEXT)) {
        item->SetWindowText(text);
    }
    if (CWnd* item = GetDlgItem(IDC_WARNING_HIDE); item != nullptr && text.LoadString(IDS_WARNING_HIDE)) {
        item->SetWindowText(text);
    }
    if (CWnd* item = GetDlgItem(IDOK); item != nullptr && text.LoadString(IDS_CLOSE)) {
        item->SetWindowText(text);
    }
    dontShowAgain = ProfileShowWarning() ? 0 : 1;
    UpdateData(FALSE);
    return TRUE;
}

void CDrvWarnDlg::OnOK()
{
    // Close writes the box; Escape and the close box write nothing.
    UpdateData(TRUE);
    WriteProfileShowWarning(dontShowAgain == 0);
    EndDialog(IDOK);
}
