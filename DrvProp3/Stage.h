// The stage: the view's one child window. It owns the device layer with the four unit records,
// shows one panel at a time (the mixer panel of the current unit or the no-device panel), sets
// the frame's menu to match, runs the 30 ms tick with the unit rescan and handles the commands
// that concern the whole program (unit selection, Initialize, the README, the dialogs).
#pragma once

#include "DrvProp3/DeviceThread.h"
#include "DrvProp3/EventList.h"
#include "DrvProp3/WindowLayer.h"

#include <afxwin.h>

class CDlgDiagram;
class CDrvWarnDlg;

// The stage's window timer and its period.
constexpr UINT_PTR STAGE_TIMER = 100;
constexpr UINT kStageTickMs = 30;
// The tick count that starts a rescan (reached on every 17th tick).
constexpr int kRescanMs = 500;
// Control ids of the stage in the view and of the panel in the stage.
constexpr UINT kStageId = 256;
constexpr UINT kPanelId = 512;

// The stage's window base: keeps GDI+ running for the whole program and resizes the stage once
// it was created.
class CStageBase : public CuView
{
    DECLARE_DYNAMIC(CStageBase)
public:
    CStageBase();
    ~CStageBase() override;

    LPCWSTR GetWindowName() override { return L"CPL STAGE"; }
    SIZE GetSize() override { return SIZE{800, 200}; }
    virtual void Resize(int width, int height);
    virtual void DrawStage(CDC* dc) { (void)dc; }

    ULONG_PTR gdiplusToken = 0;
    BOOL created = FALSE;

    void OnPaint();
    void OnSize(UINT type, int cx, int cy);
    DECLARE_MESSAGE_MAP()
};

class CStage : public CStageBase, public CEvEntry
{
    DECLARE_DYNCREATE(CStage)
public:
    CStage();
    ~CStage() override;

    // Creates the stage window as a visible child of the view (id 256, the view's client
    // rectangle) and runs Init; on failure runs Destroy (the caller deletes the object).
    BOOL CreateStage(CWnd* view);
    bool Init();
    void Stop();
    void Destroy();

    SIZE PreferredSize();
    bool BuildPanel(UnitRecord* unit);
    void SetFrameMenu(UINT menuId);
    // EV_UNIT_LIST_CHANGED and EV_CURRENT_UNIT_CHANGED.
    void Rebuild();
    void OnUnitListChanged() override { Rebuild(); }
    void OnCurrentUnitChanged() override { Rebuild(); }

    // The panel first, then the stage's own map.
    BOOL OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info) override;

    CCplDevTh devices;
    UnitPathTable pathTable = {};
    CCplPnlWnd* panel = nullptr;
    // Panels given up while a handler of theirs still ran a nested loop: their windows are gone,
    // the objects wait for the last hold to end (WM_PANEL_RELEASED).
    CReTypedPtrList<CCplPnlWnd> retiredPanels;
    UINT_PTR timerId = 0;
    LONG tickCounter = 0;
    // The signal-flow window (modeless) and the 192 kHz warning dialog; made by their handlers.
    CDlgDiagram* flowDialog = nullptr;
    CDrvWarnDlg* warnDialog = nullptr;

    // Message map (Stage.cpp).
    LRESULT OnUnitEvent(WPARAM wParam, LPARAM lParam);
    LRESULT OnPanelReleased(WPARAM wParam, LPARAM lParam);
    void OnTimer(UINT_PTR id);
    void OnSelectDevice(UINT id);
    void OnUpdateSelectDevice(CCmdUI* cmdUI);
    void OnInitialize();
    void OnShowReadme();
    void OnUpdateShowReadme(CCmdUI* cmdUI);

    // Message map (StageDialogs.cpp): the handlers that open the other dialogs.
    void OnDriverSettings();
    LRESULT OnRateWarning(WPARAM wParam, LPARAM lParam);
    void OnSignalFlow();
    void OnFileLoad();
    void OnFileSave();
    // Stop: destroys the signal-flow window. Destructor: frees the dialogs' objects.
    void CloseFlowDialog();
    void DeleteDialogs();

    DECLARE_MESSAGE_MAP()

private:
    void FitView();
    // Destroys the panel's window; frees the object, or keeps it in retiredPanels while it is held.
    void DropPanel();
    // Frees the retired panels no handler holds any more (all of them when the stage stops).
    void FreeRetiredPanels(bool all);
};
