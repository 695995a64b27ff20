// The About box's texts and its one setting.
#include "DrvProp3/AboutDlg.h"

#include "DrvProp3/Profile.h"
#include "DrvProp3/resource.h"

BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
END_MESSAGE_MAP()

CAboutDlg::CAboutDlg(CWnd* parent) : CDialog(IDD_ABOUTBOX, parent) {}

namespace {

void ReplaceAll(CString& text, LPCWSTR what, LPCWSTR with)
{
    const int whatLength = CString(what).GetLength();
    const int withLength = CString(with).GetLength();
    // The search resumes after the inserted text, so a replacement that itself contains the
    // placeholder is not expanded again.
    for (int at = text.Find(what); at >= 0; at = text.Find(what, at + withLength)) {
        text = text.Left(at) + with + text.Mid(at + whatLength);
    }
}

// Sets an item's text from a string only when the item exists and the string loads.
void SetFromString(CDialog* dialog, int id, UINT stringId)
{
    CString text;
    if (dialog->GetDlgItem(id) != nullptr && text.LoadString(stringId)) {
        dialog->SetDlgItemText(id, text);
    }
}

} // namespace

CString AboutVersionLine()
{
    CString line;
    // A missing string resource gives an empty line; a missing version value just removes its
    // placeholder.
    if (!line.LoadString(IDS_ABOUT_VERSION)) {
        return CString();
    }
    CString version;
    if (!ReadProductInfo(L"version", version)) {
        version.Empty();
    }
    ReplaceAll(line, L"__MODEL__", kModelName);
    ReplaceAll(line, L"__VERSION__", version);
    return line;
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (CWinApp* app = AfxGetApp(); app != nullptr && app->m_pszAppName != nullptr) {
        SetWindowText(app->m_pszAppName);
    }
    SetDlgItemText(IDC_ABOUT_VERSION, AboutVersionLine());
    CString copyright;
    // The product information key takes precedence over the string resource; if neither yields
    // text, the item keeps the text it already has.
    if (ReadProductInfo(L"copyright", copyright) || copyright.LoadString(IDS_ABOUT_COPYRIGHT)) {
        SetDlgItemText(IDC_ABOUT_COPYRIGHT, copyright);
    }
    SetFromString(this, IDC_ABOUT_ASIO, IDS_ASIO_CREDIT);
    SetFromString(this, IDC_ABOUT_WARNING, IDS_ABOUT_WARNING);
    // The profile value goes into the member first, and UpdateData(FALSE) then pushes it to the
    // check box.
    showWarning = ProfileShowWarning() ? TRUE : FALSE;
    UpdateData(FALSE);
    return TRUE;
}

void CAboutDlg::DoDataExchange(CDataExchange* dx)
{
    CDialog::DoDataExchange(dx);
    DDX_Check(dx, IDC_ABOUT_WARNING, showWarning);
}

void CAboutDlg::OnOK()
{
    // A failed exchange keeps the dialog open. Only OK writes the setting, so closing any other
    // way leaves the profile unchanged.
    if (!UpdateData(TRUE)) {
        return;
    }
    WriteProfileShowWarning(showWarning != 0);
    EndDialog(IDOK);
}
