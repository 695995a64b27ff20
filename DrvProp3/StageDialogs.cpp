// The stage's handlers that open the program's dialogs: driver settings, the 192 kHz warning,
// the signal-flow window and the settings files.
#include "DrvProp3/Stage.h"

#include "DrvProp3/CplFile.h"
#include "DrvProp3/SignalFlowDlg.h"
#include "DrvProp3/DrvPropDlg.h"
#include "DrvProp3/DrvWarnDlg.h"
#include "DrvProp3/Profile.h"

#include <string.h>

// 32881: the driver settings dialog CDrvPropDlg, modal, with the stage and its path table.
void CStage::OnDriverSettings()
{
    CDrvPropDlg dialog(this);
    memcpy(dialog.unitPaths, pathTable, sizeof(dialog.unitPaths));
    dialog.DoModal();
}

// WM_RATE_WARNING: the 192 kHz warning dialog CDrvWarnDlg (warnDialog), modal, unless
// "ShowWarnSilence" is 0 or its window exists already.
LRESULT CStage::OnRateWarning(WPARAM, LPARAM)
{
    if (!ProfileShowWarning()) {
        return 0;
    }
    if (warnDialog != nullptr && warnDialog->GetSafeHwnd() != nullptr) {
        return 0; // open already: the rate display may report 192 kHz again meanwhile
    }
    if (warnDialog == nullptr) {
        warnDialog = new CDrvWarnDlg(this);
    }
    warnDialog->DoModal();
    return 0;
}

// 32870: the signal-flow dialog (flowDialog), created once and raised when it exists.
void CStage::OnSignalFlow()
{
    if (flowDialog != nullptr && flowDialog->m_hWnd != nullptr) {
        flowDialog->Raise();
        return;
    }
    if (flowDialog == nullptr) {
        flowDialog = new CDlgDiagram();
    }
    flowDialog->Open();
}

// 32851: a settings file loaded into the current unit (CCplFile), the one current when the user
// confirms the file.
void CStage::OnFileLoad()
{
    CCplFile::LoadCommand(&devices);
}

// 32852: the current unit's mixer state saved to a settings file (CCplFile), as for a load.
void CStage::OnFileSave()
{
    CCplFile::SaveCommand(&devices);
}

// From Stop: the signal-flow dialog's window goes with the stage.
void CStage::CloseFlowDialog()
{
    if (flowDialog != nullptr && flowDialog->m_hWnd != nullptr) {
        flowDialog->DestroyWindow();
    }
}

// From the destructor: the dialogs' objects are freed.
void CStage::DeleteDialogs()
{
    delete flowDialog;
    flowDialog = nullptr;
    delete warnDialog;
    warnDialog = nullptr;
}
