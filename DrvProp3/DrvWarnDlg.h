// The 192 kHz warning (dialog 266): at that rate only two inputs and two outputs carry sound. The
// stage runs it modally when the rate display reports 192000 Hz, unless "ShowWarnSilence" is 0 or
// the dialog is open already; its check box switches the warning off.
#pragma once

#include <afxwin.h>
#include <afxdlgs.h>

class CDrvWarnDlg : public CDialog
{
public:
    explicit CDrvWarnDlg(CWnd* parent = nullptr);

    int dontShowAgain = 0;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
};
