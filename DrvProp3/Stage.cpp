// The stage: its creation and start, the panel it shows and rebuilds as units come and go, the
// frame's menu, the 30 ms tick with the rescan, unit selection, Initialize and the README.
#include "DrvProp3/Stage.h"

#include "DrvProp3/DrvPropView.h"
#include "DrvProp3/NoDevicePanel.h"
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/Profile.h"
#include "DrvProp3/resource.h"

#include <objbase.h>
#include <gdiplus.h>

#include <afxext.h>

IMPLEMENT_DYNAMIC(CStageBase, CuView)
BEGIN_MESSAGE_MAP(CStageBase, CuView)
ON_WM_PAINT()
ON_WM_SIZE()
END_MESSAGE_MAP()

CStageBase::CStageBase()
{
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&gdiplusToken, &input, nullptr) != Gdiplus::Ok) {
        gdiplusToken = 0;
    }
}

CStageBase::~CStageBase()
{
    if (gdiplusToken != 0) {
        Gdiplus::GdiplusShutdown(gdiplusToken);
    }
}

void CStageBase::Resize(int width, int height)
{
    SetWindowPos(nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CStageBase::OnPaint()
{
    CPaintDC dc(this);
    DrawStage(&dc);
}

void CStageBase::OnSize(UINT type, int cx, int cy)
{
    CuView::OnSize(type, cx, cy);
    if (created) {
        Resize(cx, cy);
    }
}

IMPLEMENT_DYNCREATE(CStage, CStageBase)
BEGIN_MESSAGE_MAP(CStage, CStageBase)
ON_MESSAGE(WM_UNIT_EVENT, OnUnitEvent)
ON_MESSAGE(WM_PANEL_RELEASED, OnPanelReleased)
ON_MESSAGE(WM_RATE_WARNING, OnRateWarning)
ON_WM_TIMER()
ON_COMMAND_RANGE(ID_SELECT_DEVICE_1, ID_SELECT_DEVICE_4, OnSelectDevice)
// The Select Device popup is updated through its first item, which is the first present unit's.
ON_UPDATE_COMMAND_UI(ID_SELECT_DEVICE_1, OnUpdateSelectDevice)
ON_UPDATE_COMMAND_UI(ID_SELECT_DEVICE_2, OnUpdateSelectDevice)
ON_UPDATE_COMMAND_UI(ID_SELECT_DEVICE_3, OnUpdateSelectDevice)
ON_UPDATE_COMMAND_UI(ID_SELECT_DEVICE_4, OnUpdateSelectDevice)
ON_COMMAND(ID_INITIALIZE, OnInitialize)
ON_COMMAND(ID_SIGNAL_FLOW, OnSignalFlow)
ON_COMMAND(ID_DRIVER_SETTINGS, OnDriverSettings)
ON_COMMAND(ID_SHOW_README, OnShowReadme)
ON_UPDATE_COMMAND_UI(ID_SHOW_README, OnUpdateShowReadme)
ON_COMMAND(ID_FILE_LOAD, OnFileLoad)
ON_COMMAND(ID_FILE_SAVE, OnFileSave)
END_MESSAGE_MAP()

CStage::CStage()
{
    stageMask = EventBit(EV_UNIT_LIST_CHANGED) | EventBit(EV_CURRENT_UNIT_CHANGED);
    unitMask = 0;
}

CStage::~CStage()
{
    LeaveAll();
    DeleteDialogs();
    FreeRetiredPanels(true);
}

BOOL CStage::CreateStage(CWnd* view)
{
    RECT client = {0, 0, 0, 0};
    view->GetClientRect(&client);
    if (!Create(nullptr, GetWindowName(), WS_CHILD | WS_VISIBLE, client, view, kStageId)) {
        return FALSE;
    }
    if (!Init()) {
        Destroy();
        return FALSE;
    }
    created = TRUE;
    view->GetClientRect(&client);
    Resize(client.right - client.left, client.bottom - client.top);
    ShowWindow(SW_SHOW);
    return TRUE;
}

bool CStage::Init()
{
    if (!devices.Init(this)) {
        Stop();
        return false;
    }
    FillPathTable(pathTable);
    if (!BuildPanel(devices.CurrentRecord())) {
        Stop();
        return false;
    }
    JoinStage(&devices);
    SetFrameMenu(panel->GetMenuId());
    FitView();
    timerId = SetTimer(STAGE_TIMER, kStageTickMs);
    tickCounter = 0;
    return true;
}

void CStage::Stop()
{
    CloseFlowDialog();
    if (timerId != 0) {
        KillTimer(timerId);
        timerId = 0;
    }
    LeaveAll();
    DropPanel();
    // The stage stops from the program's own loop, when no handler of a panel runs.
    FreeRetiredPanels(true);
    devices.Stop();
}

void CStage::Destroy()
{
    Stop();
    created = FALSE;
    CFrameWnd* frame = GetParentFrame();
    if (frame != nullptr) {
        frame->SendMessage(WM_SAVE_PLACEMENT);
        frame->Invalidate();
    }
    DestroyWindow();
}

SIZE CStage::PreferredSize()
{
    if (panel == nullptr) {
        return SIZE{0, 0};
    }
    return panel->GetSize();
}

bool CStage::BuildPanel(UnitRecord* unit)
{
    DropPanel();
    if (unit != nullptr) {
        panel = new CCplPnl;
    } else {
        panel = new CCplPnlNoDev;
    }
    panel->AttachUnit(unit);
    bool built = false;
    if (panel->LoadBackground()) {
        SIZE s = panel->GetSize();
        if (panel->CreateChild(kPanelId, RECT{0, 0, s.cx, s.cy}, this, TRUE)) {
            panel->unitPaths = pathTable;
            built = panel->CreateControls() != FALSE;
        }
    }
    if (!built) {
        DropPanel();
    }
    return built;
}

void CStage::DropPanel()
{
    CCplPnlWnd* old = panel;
    panel = nullptr;
    if (old == nullptr) {
        return;
    }
    if (old->GetSafeHwnd() != nullptr) {
        old->DestroyWindow();
    }
    if (old->holds == 0) {
        delete old;
        return;
    }
    // A handler of the panel (a menu, a dialog) runs a nested loop in which a unit came or went:
    // the object stays until that handler has returned. A node that cannot be had keeps it for
    // good, which is still better than freeing it under the handler.
    old->releaseTo = m_hWnd;
    (void)retiredPanels.AddTail(old);
}

void CStage::FreeRetiredPanels(bool all)
{
    CReTypedPtrList<CCplPnlWnd>::Node* node = retiredPanels.GetHeadNode();
    while (node != nullptr) {
        CReTypedPtrList<CCplPnlWnd>::Node* next = node->next;
        if (all || node->data->holds == 0) {
            delete node->data;
            retiredPanels.RemoveAt(node);
        }
        node = next;
    }
}

LRESULT CStage::OnPanelReleased(WPARAM, LPARAM)
{
    FreeRetiredPanels(false);
    return 0;
}

void CStage::SetFrameMenu(UINT menuId)
{
    CFrameWnd* frame = GetParentFrame();
    if (frame == nullptr) {
        return;
    }
    HMENU menu = ::LoadMenuW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(menuId));
    HMENU old = ::GetMenu(frame->GetSafeHwnd());
    ::SetMenu(frame->GetSafeHwnd(), menu);
    ::DrawMenuBar(frame->GetSafeHwnd());
    if (old != nullptr && old != menu) {
        ::DestroyMenu(old);
    }
}

void CStage::Rebuild()
{
    UnitRecord* unit = devices.CurrentRecord();
    if (panel != nullptr && panel->SetDevice(unit)) {
        return;
    }
    // BuildPanel gives the old panel up first.
    BuildPanel(unit);
    SetFrameMenu(panel != nullptr ? panel->GetMenuId() : IDR_MENU_NODEV);
    FitView();
}

void CStage::FitView()
{
    auto* view = dynamic_cast<CDrvPropView*>(CWnd::FromHandlePermanent(::GetParent(m_hWnd)));
    if (view != nullptr) {
        view->FitToStage();
    }
}

BOOL CStage::OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info)
{
    if (panel != nullptr && panel->OnCmdMsg(id, nCode, extra, info)) {
        return TRUE;
    }
    return CStageBase::OnCmdMsg(id, nCode, extra, info);
}

LRESULT CStage::OnUnitEvent(WPARAM, LPARAM)
{
    devices.OnUnitEvents();
    return 0;
}

void CStage::OnTimer(UINT_PTR id)
{
    if (id != STAGE_TIMER) {
        CStageBase::OnTimer(id);
        return;
    }
    FireEvent(devices.stageLists, EV_TICK);
    tickCounter += static_cast<LONG>(kStageTickMs);
    if (tickCounter >= kRescanMs) {
        tickCounter = 0;
        devices.Rescan();
    }
}

void CStage::OnSelectDevice(UINT id)
{
    LONG n = static_cast<LONG>(id - ID_SELECT_DEVICE_1);
    if (n < 0 || n >= kUnitSlots || !devices.units[n].present || devices.currentUnit == n) {
        return;
    }
    devices.currentUnit = n;
    FireEvent(devices.stageLists, EV_CURRENT_UNIT_CHANGED);
}

void CStage::OnUpdateSelectDevice(CCmdUI* cmdUI)
{
    CMenu* sub = cmdUI->m_pSubMenu;
    if (sub == nullptr) {
        return; // the items themselves
    }
    for (UINT id = ID_SELECT_DEVICE_1; id <= ID_SELECT_DEVICE_4; ++id) {
        sub->DeleteMenu(id, MF_BYCOMMAND);
    }
    CString model(kModelName);
    for (LONG i = 0; i < kUnitSlots; ++i) {
        if (!devices.units[i].present) {
            continue;
        }
        CString text;
        if (i == 0) {
            text.Format(L"%s", static_cast<LPCWSTR>(model));
        } else {
            text.Format(L"%s (%d)", static_cast<LPCWSTR>(model), static_cast<int>(i + 1));
        }
        UINT flags = MF_BYPOSITION | MF_STRING | (i == devices.currentUnit ? MF_CHECKED : MF_UNCHECKED);
        sub->InsertMenu(static_cast<UINT>(i), flags, ID_SELECT_DEVICE_1 + static_cast<UINT>(i), text);
    }
}

void CStage::OnInitialize()
{
    UnitRecord* record = devices.CurrentRecord();
    if (record == nullptr) {
        return;
    }
    CString text;
    text.LoadString(IDS_CONFIRM_INITIALIZE);
    if (AfxMessageBox(text, MB_OKCANCEL) != IDOK) {
        return;
    }
    // The box ran its own message loop: the unit may have changed meanwhile.
    if (devices.CurrentRecord() != record) {
        return;
    }
    UnitParam(record->devicePath, PARAM_INITIALIZE);
}

void CStage::OnShowReadme()
{
    ShowReadme();
}

void CStage::OnUpdateShowReadme(CCmdUI* cmdUI)
{
    cmdUI->Enable(ReadmeExists());
}
