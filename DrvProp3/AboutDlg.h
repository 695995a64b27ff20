// The About box (dialog 100): the version and copyright from the product information key, the
// ASIO credit, and the check box that switches the 192 kHz warning on and off.
#pragma once

#include <afxwin.h>
#include <afxdlgs.h>

class CAboutDlg : public CDialog
{
public:
    CAboutDlg(CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(CDataExchange* dx) override;

    // Exchanged with check box 1142.
    int showWarning = TRUE;
    DECLARE_MESSAGE_MAP()
};

// The version line: string 32914 with the model name and the version value (or nothing).
CString AboutVersionLine();
