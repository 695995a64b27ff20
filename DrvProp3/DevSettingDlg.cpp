// The Device Settings dialog and its three controls that follow the unit: the DIGITAL OUT list,
// the margin's up-down control and its edit box. The radio buttons send their command on every
// click (also of the chosen button) and are set once, as are the version texts.
#include "DrvProp3/DevSettingDlg.h"

#include "DrvProp3/DeviceThread.h"
#include "DrvProp3/PanelMessages.h"
#include "DrvProp3/resource.h"

namespace {

constexpr int kMarginTop = 12;

void SendParam(UnitRecord* unit, ULONG command, ULONG param1, ULONG param2)
{
    if (unit != nullptr) {
        (void)UnitParam(unit->devicePath, command, param1, param2);
    }
}

uint32_t MarginOf(UnitRecord* unit)
{
    return unit != nullptr ? unit->state.autoSensMargin : 0;
}

} // namespace

// ---- Radio buttons without arrow keys ----

BEGIN_MESSAGE_MAP(CRadioKeepArrows, CButton)
ON_MESSAGE(WM_GETDLGCODE, OnGetDlgCode)
ON_WM_KEYDOWN()
END_MESSAGE_MAP()

LRESULT CRadioKeepArrows::OnGetDlgCode(WPARAM, LPARAM)
{
    return Default() | DLGC_WANTARROWS;
}

void CRadioKeepArrows::OnKeyDown(UINT key, UINT, UINT)
{
    // The button has the arrow keys and does nothing with them.
    if (key != VK_LEFT && key != VK_RIGHT && key != VK_UP && key != VK_DOWN) {
        Default();
    }
}

// ---- DIGITAL OUT ----

BEGIN_MESSAGE_MAP(CCbDOut, CCbList)
ON_CONTROL_REFLECT(CBN_SELCHANGE, OnSelChange)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CCbDOut::CCbDOut()
{
    unitMask = EventBit(EV_DIGITAL_OUT) | EventBit(EV_ALL_PARAMS);
}

void CCbDOut::SendSource(int value)
{
    if (unit == nullptr) {
        return;
    }
    unit->state.digitalOutSource = static_cast<uint32_t>(value);
    // The list shows the copy: a later report of another source, also the one the dialog opened
    // with, is a change to follow.
    lastSource = unit->state.digitalOutSource;
    SendParam(unit, PARAM_SET_DIGITAL_OUT, 0, static_cast<ULONG>(value));
}

void CCbDOut::OnSelChange()
{
    int sel = GetCurSel();
    if (sel != CB_ERR && sel != selection) {
        selection = sel;
        SendSource(sel);
    }
}

void CCbDOut::FollowUnit()
{
    if (unit == nullptr || unit->state.digitalOutSource == lastSource) {
        return;
    }
    lastSource = unit->state.digitalOutSource;
    selection = static_cast<int>(lastSource);
    SetCurSel(selection);
}

void CCbDOut::OnDestroy()
{
    LeaveLists();
    Default();
}

// ---- The margin's up-down control ----

BEGIN_MESSAGE_MAP(CSpAsMargin, CSpinButtonCtrl)
ON_WM_VSCROLL_REFLECT()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CSpAsMargin::CSpAsMargin()
{
    unitMask = EventBit(EV_ALL_PARAMS) | EventBit(EV_SYSTEM);
}

uint32_t CSpAsMargin::ReadMargin()
{
    return MarginOf(unit);
}

void CSpAsMargin::SendMargin(int value)
{
    if (unit == nullptr) {
        return;
    }
    unit->state.autoSensMargin = static_cast<uint32_t>(value);
    SendParam(unit, PARAM_SET_AUTO_SENS_MARGIN, static_cast<ULONG>(value), 0);
    // Also after a failed request: the edit box and the control follow the copy.
    FireEvent(unit->eventLists, EV_SYSTEM);
}

void CSpAsMargin::VScroll(UINT code, UINT position)
{
    if (code != SB_ENDSCROLL) {
        SendMargin(static_cast<int>(position));
    }
}

void CSpAsMargin::FollowUnit()
{
    uint32_t m = ReadMargin();
    if (m != lastMargin) {
        lastMargin = m;
        SetPos(static_cast<int>(m));
    }
}

void CSpAsMargin::OnDestroy()
{
    LeaveAll();
    Default();
}

// ---- The margin's edit box ----

BEGIN_MESSAGE_MAP(CEdAsMargin, CEdit)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CEdAsMargin::CEdAsMargin()
{
    unitMask = EventBit(EV_ALL_PARAMS) | EventBit(EV_SYSTEM);
}

uint32_t CEdAsMargin::ReadMargin()
{
    return MarginOf(unit);
}

void CEdAsMargin::ShowMargin()
{
    CString text;
    text.Format(L"%3d", -static_cast<int>(lastMargin));
    SetWindowText(text);
}

void CEdAsMargin::FollowUnit()
{
    uint32_t m = ReadMargin();
    if (m != lastMargin) {
        lastMargin = m;
        ShowMargin();
    }
}

void CEdAsMargin::OnDestroy()
{
    LeaveAll();
    Default();
}

// ---- The dialog ----

BEGIN_MESSAGE_MAP(CDlgDevSetting, CDialog)
ON_BN_CLICKED(IDC_DIGITAL_IN_AUTO, OnDigitalIn)
ON_BN_CLICKED(IDC_DIGITAL_IN_OFF, OnDigitalIn)
ON_BN_CLICKED(IDC_AUTO_SENS_AUTO, OnAutoSensMode)
ON_BN_CLICKED(IDC_AUTO_SENS_MANUAL, OnAutoSensMode)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CDlgDevSetting::CDlgDevSetting(UnitRecord* record, CWnd* parent) : CDialog(IDD, parent)
{
    unit = record;
    // Bound to the unit, the dialog learns of the stage's current unit; it joins no unit list.
    stageMask = EventBit(EV_CURRENT_UNIT_CHANGED);
}

CString CDlgDevSetting::VersionText(uint32_t version)
{
    CString text;
    text.Format(L"%d.%02d (%04X)", static_cast<int>(version >> 24), static_cast<int>((version >> 16) & 0xFF),
                static_cast<unsigned>(version & 0xFFFF));
    return text;
}

void CDlgDevSetting::DoDataExchange(CDataExchange* dx)
{
    DDX_Control(dx, IDC_DIGITAL_OUT, digitalOut);
    DDX_Control(dx, IDC_MARGIN_SPIN, marginSpin);
    DDX_Control(dx, IDC_MARGIN_EDIT, marginEdit);
    const int radioIds[4] = {IDC_DIGITAL_IN_AUTO, IDC_DIGITAL_IN_OFF, IDC_AUTO_SENS_AUTO,
                             IDC_AUTO_SENS_MANUAL};
    for (int i = 0; i < 4; ++i) {
        DDX_Control(dx, radioIds[i], radios[i]);
    }
    DDX_Radio(dx, IDC_DIGITAL_IN_AUTO, digitalInChoice);
    DDX_Radio(dx, IDC_AUTO_SENS_AUTO, autoSensChoice);
}

BOOL CDlgDevSetting::OnInitDialog()
{
    UnitRecord* record = unit;
    BindUnit(record);
    CDialog::OnInitDialog();
    CString text;
    if (text.LoadString(IDS_DEVICE_SETTINGS)) {
        SetWindowText(text);
    }
    DeviceStateBlock empty = {};
    const DeviceStateBlock& state = record != nullptr ? record->state : empty;
    digitalInChoice = state.digitalInAuto != 0 ? 0 : 1;

    digitalOut.BindUnit(record);
    digitalOut.lastSource = state.digitalOutSource;
    digitalOut.selection = static_cast<int>(state.digitalOutSource);
    digitalOut.SetCurSel(digitalOut.selection);

    autoSensChoice = state.autoSensAuto != 0 ? 0 : 1;

    marginSpin.BindUnit(record);
    marginSpin.SetRange(kMarginTop, 0);
    marginSpin.lastMargin = marginSpin.ReadMargin();
    marginSpin.SetPos(static_cast<int>(marginSpin.lastMargin));

    marginEdit.BindUnit(record);
    marginEdit.lastMargin = marginEdit.ReadMargin();
    marginEdit.ShowMargin();

    if (text.LoadString(IDS_MARGIN)) {
        SetDlgItemText(IDC_LABEL_MARGIN, text);
    }
    if (text.LoadString(IDS_VERSION)) {
        SetDlgItemText(IDC_GROUP_VERSION, text);
    }
    SetDlgItemText(IDC_VERSION_MAIN, VersionText(state.mainVersion));
    SetDlgItemText(IDC_VERSION_BIOS, VersionText(state.biosVersion));
    UpdateData(FALSE);
    return TRUE;
}

void CDlgDevSetting::OnDigitalIn()
{
    UpdateData(TRUE);
    ULONG value = digitalInChoice == 0 ? 1 : 0;
    if (unit != nullptr) {
        unit->state.digitalInAuto = value;
    }
    SendParam(unit, PARAM_SET_DIGITAL_IN, value, 0);
}

void CDlgDevSetting::OnAutoSensMode()
{
    UpdateData(TRUE);
    ULONG value = autoSensChoice == 0 ? 1 : 0;
    if (unit != nullptr) {
        unit->state.autoSensAuto = value;
    }
    SendParam(unit, PARAM_SET_AUTO_SENS_MODE, value, 0);
}

void CDlgDevSetting::OnCurrentUnitChanged()
{
    // Without a unit the panel shows none, and the dialog stays with its own until the user
    // closes it (or the unit comes back); with another unit it would edit one the panel no
    // longer shows.
    UnitRecord* current = stageSource != nullptr ? stageSource->CurrentRecord() : nullptr;
    if (current != nullptr && current != unit && m_hWnd != nullptr) {
        EndDialog(IDCANCEL);
    }
}

void CDlgDevSetting::OnDestroy()
{
    LeaveAll();
    Default();
}
