// The window layers of the panel's drawn windows: CuWnd/CuView (geometry, creation as a child,
// enable and disable), the panel base CuPnlWnd (background image, painting through one
// off-screen bitmap, hooks for the panels) and CCplPnlWnd (the mouse wheel handed to the control
// under the cursor, the binding of a panel to a unit, the holds of its running handlers).
#pragma once

#include "DrvProp3/ImageObjects.h"
#include "DrvProp3/UnitRecord.h"

#include <afxwin.h>

class CuWnd : public CWnd
{
    DECLARE_DYNAMIC(CuWnd)
public:
    virtual LPCWSTR GetWindowName() { return L""; }
    virtual SIZE GetSize();
    virtual RECT GetRect();
    virtual RECT GetClientArea();
    virtual BOOL CreateChild(UINT id, const RECT& rect, CWnd* parent, BOOL visible);
    virtual BOOL IsCreated() { return m_hWnd != nullptr; }
    virtual UINT GetId();
    virtual void Enable() { EnableWindow(TRUE); }
    virtual void Disable() { EnableWindow(FALSE); }

    POINT origin = {0, 0};
    SIZE size = {0, 0};

    DECLARE_MESSAGE_MAP()
};

class CuView : public CuWnd
{
    DECLARE_DYNAMIC(CuView)
    DECLARE_MESSAGE_MAP()
};

class CuPnlWnd : public CuView
{
    DECLARE_DYNCREATE(CuPnlWnd)
public:
    LPCWSTR GetWindowName() override { return L"CPL PANEL"; }
    // The background's size, valid once it is loaded (before the window exists).
    SIZE GetSize() override { return background.cellSize; }

    virtual UINT GetBackgroundId() { return 0; }
    virtual BOOL LoadBackground();
    virtual void Destroy() { DestroyWindow(); }
    virtual void DrawOverlay(HDC memoryDc) { (void)memoryDc; }
    virtual void OnDestroying() { DestroyControls(); }
    virtual BOOL CreateControls() { return TRUE; }
    virtual void DestroyControls() {}
    virtual void OnPanelTimer(UINT_PTR id) { (void)id; }

    CBmpObj background;
    const UnitPathEntry* unitPaths = nullptr;

    void OnPaint();
    void OnDestroy();
    void OnTimer(UINT_PTR id);
    DECLARE_MESSAGE_MAP()
};

class CCplPnlWnd : public CuPnlWnd
{
    DECLARE_DYNCREATE(CCplPnlWnd)
public:
    virtual void AttachUnit(UnitRecord* record) { (void)record; }
    virtual BOOL SetDevice(UnitRecord* record)
    {
        (void)record;
        return FALSE;
    }
    virtual UINT GetMenuId() { return 170; }

    // The handlers of the panel and its controls that run a nested message loop (a menu, a
    // dialog) hold it: units come and go meanwhile, and the stage may give the panel up. It then
    // destroys the window at once but frees the object only once the last hold has ended.
    LONG holds = 0;
    // Set by the stage that gave the panel up while it was held; told with WM_PANEL_RELEASED
    // when the last hold ends.
    HWND releaseTo = nullptr;

    LRESULT OnPanelWheel(WPARAM wParam, LPARAM lParam);
    DECLARE_MESSAGE_MAP()
};

// A hold of the panel for the time of a handler that runs a nested message loop; `window` is the
// panel or one of its controls.
class CPanelHold
{
public:
    explicit CPanelHold(CWnd* window);
    ~CPanelHold();
    CPanelHold(const CPanelHold&) = delete;
    CPanelHold& operator=(const CPanelHold&) = delete;

private:
    CCplPnlWnd* panel_ = nullptr;
};
