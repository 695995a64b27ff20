// Owner-drawn push buttons that look like lit or dark LEDs: the bitmap button layer with its
// state, frame rule and drawing, the event-aware layer, and CBtnLEDBase with visibility, the
// parameter value and the send hook that each switch fills.
#pragma once

#include "DrvProp3/ImageObjects.h"
#include "DrvProp3/ValueControl.h"

#include <afxwin.h>

class CuButton : public CButton
{
    DECLARE_DYNAMIC(CuButton)
    DECLARE_MESSAGE_MAP()
};

class CuBitmapButton : public CuButton
{
    DECLARE_DYNAMIC(CuBitmapButton)
    DECLARE_MESSAGE_MAP()
};

class CBtnBmp : public CuBitmapButton
{
    DECLARE_DYNAMIC(CBtnBmp)
public:
    void DrawItem(LPDRAWITEMSTRUCT item) override;

    virtual BOOL CreateButtonStyled(UINT id, const RECT& rect, CWnd* parentWindow, BOOL visible,
                                    DWORD extraStyle);
    virtual BOOL IsCreated() { return m_hWnd != nullptr; }
    virtual UINT GetId()
    {
        return m_hWnd != nullptr ? static_cast<UINT>(::GetWindowLongW(m_hWnd, GWL_ID)) : 0;
    }
    virtual void Enable();
    virtual void Disable();
    virtual BOOL CreateButton(UINT id, const RECT& rect, CWnd* parentWindow, BOOL visible);
    virtual BOOL IsLit() { return FALSE; }
    virtual BOOL IsDisabledNow() { return disabled; }
    virtual void LoadState();
    virtual void DetachEvents() {}
    virtual BOOL CanOperate() { return TRUE; }
    virtual void OnRightClick() {}
    virtual void OnClick();
    virtual int GetFrameIndex(BOOL pressed);

    // Creates the owner-drawn button at point with the clip's cell size and loads its state.
    BOOL CreateAt(CWnd* parentWindow, POINT point, CBmpClip* buttonClip, UINT id, BOOL visible);

    BOOL lit = FALSE;
    BOOL disabled = FALSE;
    CBmpClip* clip = nullptr;
    CWnd* parent = nullptr;
    Placement placement = {0, 0, 0, 0};

    void OnClicked();
    void OnDoubleClicked();
    void OnDestroy();
    void OnRButtonDown(UINT keys, CPoint point);
    void OnRButtonUp(UINT keys, CPoint point);

    DECLARE_MESSAGE_MAP()
};

class CCplBtnBase : public CBtnBmp
{
    DECLARE_DYNAMIC(CCplBtnBase)
    DECLARE_MESSAGE_MAP()
};

class CBtnEv : public CCplBtnBase, public CEvEntry, public CCplDef
{
    DECLARE_DYNAMIC(CBtnEv)
public:
    void DetachEvents() override { LeaveAll(); }

    DECLARE_MESSAGE_MAP()
};

class CBtnLEDBase : public CBtnEv
{
    DECLARE_DYNAMIC(CBtnLEDBase)
public:
    CBtnLEDBase();

    BOOL IsLit() override { return GetValue() != 0; }
    virtual BOOL InitVisibility();
    virtual BOOL WantsVisible() { return TRUE; }
    virtual void UpdateVisibility();
    virtual ULONG GetValue() { return 0; }
    virtual void SendState(BOOL newLit) { (void)newLit; }

    // Shows the parameter's present state, repainting only when it changed.
    void RefreshState();

    void OnUnitBound() override;
    void OnAllParams() override { RefreshState(); }
    void OnRefreshAll() override { RefreshState(); }

    BOOL shown = FALSE;

    DECLARE_MESSAGE_MAP()
};
