// The LED buttons: creation, state, frame choice and drawing over the panel's background.
#include "DrvProp3/LedButton.h"

// CBtnBmp is the only class here whose map has entries: reflected click and double click, destroy,
// and the right mouse button.
IMPLEMENT_DYNAMIC(CuButton, CButton)
BEGIN_MESSAGE_MAP(CuButton, CButton)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CuBitmapButton, CuButton)
BEGIN_MESSAGE_MAP(CuBitmapButton, CuButton)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnBmp, CuBitmapButton)
BEGIN_MESSAGE_MAP(CBtnBmp, CuBitmapButton)
ON_CONTROL_REFLECT(BN_CLICKED, OnClicked)
ON_CONTROL_REFLECT(BN_DOUBLECLICKED, OnDoubleClicked)
ON_WM_DESTROY()
ON_WM_RBUTTONDOWN()
ON_WM_RBUTTONUP()
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CCplBtnBase, CBtnBmp)
BEGIN_MESSAGE_MAP(CCplBtnBase, CBtnBmp)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnEv, CCplBtnBase)
BEGIN_MESSAGE_MAP(CBtnEv, CCplBtnBase)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBtnLEDBase, CBtnEv)
BEGIN_MESSAGE_MAP(CBtnLEDBase, CBtnEv)
END_MESSAGE_MAP()

BOOL CBtnBmp::CreateButtonStyled(UINT id, const RECT& rect, CWnd* parentWindow, BOOL visible,
                                 DWORD extraStyle)
{
    // A button that already has a window, or one with no parent, is never created.
    if (m_hWnd != nullptr || parentWindow == nullptr) {
        return FALSE;
    }
    DWORD style = WS_CHILD | WS_TABSTOP | (visible ? WS_VISIBLE : 0) | extraStyle;
    // The result of Create is ignored; success is judged afterwards by whether a window handle now
    // exists.
    Create(L"", style, rect, parentWindow, id);
    return IsCreated();
}

BOOL CBtnBmp::CreateButton(UINT id, const RECT& rect, CWnd* parentWindow, BOOL visible)
{
    // BS_OWNERDRAW makes Windows call DrawItem whenever the button needs painting.
    return CreateButtonStyled(id, rect, parentWindow, visible, BS_OWNERDRAW);
}

void CBtnBmp::Enable()
{
    // The button repaints only when the flag actually changes, but EnableWindow runs on every
    // call.
    if (disabled) {
        disabled = FALSE;
        Invalidate(FALSE);
    }
    EnableWindow(TRUE);
}

void CBtnBmp::Disable()
{
    if (disabled != TRUE) {
        disabled = TRUE;
        Invalidate(FALSE);
    }
    EnableWindow(FALSE);
}

void CBtnBmp::LoadState()
{
    // In the base class IsLit answers FALSE and IsDisabledNow answers the current flag, so derived
    // classes provide the real state.
    lit = IsLit() ? TRUE : FALSE;
    disabled = IsDisabledNow() ? TRUE : FALSE;
}

int CBtnBmp::GetFrameIndex(BOOL pressed)
{
    // Disabled adds rows, lit adds 2 and pressed adds 1; with a 4-row clip, lit and pressed gives
    // 3 (column 0, row 3 in DrawItem) and disabled and lit gives 6 (column 1, row 2).
    return clip->rows * (disabled ? 1 : 0) + 2 * (lit ? 1 : 0) + (pressed ? 1 : 0);
}

BOOL CBtnBmp::CreateAt(CWnd* parentWindow, POINT point, CBmpClip* buttonClip, UINT id, BOOL visible)
{
    // The button is exactly one cell of its clip in size.
    RECT r = {point.x, point.y, point.x + buttonClip->cellSize.cx, point.y + buttonClip->cellSize.cy};
    if (m_hWnd != nullptr || parentWindow == nullptr) {
        return FALSE;
    }
    if (!CreateButton(id, r, parentWindow, visible) || !IsCreated()) {
        return FALSE;
    }
    // placement records where the button sits in its parent, so DrawItem can copy the matching
    // part of the panel background.
    placement = {point.x, point.y, buttonClip->cellSize.cx, buttonClip->cellSize.cy};
    clip = buttonClip;
    parent = parentWindow;
    LoadState();
    return TRUE;
}

void CBtnBmp::DrawItem(LPDRAWITEMSTRUCT item)
{
    // Drawing needs the panel's background bitmap, so a parent that is not a CuPnlWnd draws
    // nothing, and a clip with zero rows is rejected before it is used as a divisor.
    auto* panel = dynamic_cast<CuPnlWnd*>(parent);
    if (panel == nullptr || clip == nullptr || clip->rows == 0) {
        return;
    }
    HDC dc = item->hDC;
    HDC background = CreateCompatibleDC(dc);
    HGDIOBJ oldBackground = SelectObject(background, static_cast<HBITMAP>(panel->background));
    HBITMAP picture = CreateCompatibleBitmap(dc, placement.width, placement.height);
    HDC work = CreateCompatibleDC(dc);
    HGDIOBJ oldWork = SelectObject(work, picture);
    // The panel background under the button is copied into an off-screen bitmap so that
    // transparent pixels of the cell show the panel; one final BitBlt then paints the whole button
    // at once.
    BitBlt(work, 0, 0, placement.width, placement.height, background, placement.x, placement.y, SRCCOPY);
    int f = GetFrameIndex((item->itemState & ODS_SELECTED) != 0);
    POINT source = clip->CellOrigin(f / clip->rows, f % clip->rows);
    DrawImageCell(*clip, work, item->rcItem.left, item->rcItem.top, clip->cellSize.cx, clip->cellSize.cy,
                  source.x, source.y, SRCCOPY, true);
    BitBlt(dc, 0, 0, placement.width, placement.height, work, 0, 0, SRCCOPY);
    SelectObject(work, oldWork);
    DeleteDC(work);
    DeleteObject(picture);
    SelectObject(background, oldBackground);
    DeleteDC(background);
}

void CBtnBmp::OnClick()
{
    if (!IsWindowEnabled()) {
        return;
    }
    // The new state is the opposite of what IsLit reports now, not of the cached lit flag.
    BOOL toggled = IsLit() ? FALSE : TRUE;
    // Optimistic: the toggled state shows at once; a later refresh shows what the device reports.
    if (toggled != lit) {
        lit = toggled;
        Invalidate(FALSE);
    }
    // Only LED buttons send the new state; the base SendState does nothing.
    if (auto* led = dynamic_cast<CBtnLEDBase*>(this)) {
        led->SendState(toggled);
    }
}

void CBtnBmp::OnClicked()
{
    if (CanOperate()) {
        OnClick();
    }
}

void CBtnBmp::OnDoubleClicked()
{
    // A double click acts as one more press; its release clicks again.
    SendMessage(WM_LBUTTONDOWN, 0, 0);
}

void CBtnBmp::OnDestroy()
{
    // Event registrations are dropped before default destruction, so notifications stop before the
    // window handle goes away.
    DetachEvents();
    Default();
}

// The empty handler keeps the right button press from reaching default button processing.
void CBtnBmp::OnRButtonDown(UINT keys, CPoint point)
{
    (void)keys;
    (void)point;
}

void CBtnBmp::OnRButtonUp(UINT keys, CPoint point)
{
    RECT client;
    GetClientRect(&client);
    // A right click counts only on release inside the client area, while the left button is up and
    // CanOperate allows it.
    if (!(keys & MK_LBUTTON) && CanOperate() && ::PtInRect(&client, point)) {
        OnRightClick();
    }
}

CBtnLEDBase::CBtnLEDBase()
{
    // Unit parameter events and the unit-bound stage event all lead to RefreshState.
    unitMask = EventBit(EV_ALL_PARAMS) | EventBit(EV_REFRESH_ALL);
    stageMask = EventBit(EV_UNIT_BOUND);
}

BOOL CBtnLEDBase::InitVisibility()
{
    shown = WantsVisible() ? TRUE : FALSE;
    return shown;
}

void CBtnLEDBase::UpdateVisibility()
{
    BOOL want = WantsVisible() ? TRUE : FALSE;
    // shown caches the last visibility set, so ShowWindow runs only on a change.
    if (want && !shown) {
        shown = TRUE;
        ShowWindow(SW_SHOW);
    } else if (!want && shown) {
        shown = FALSE;
        ShowWindow(SW_HIDE);
    }
}

void CBtnLEDBase::RefreshState()
{
    UpdateVisibility();
    BOOL d = IsDisabledNow() ? TRUE : FALSE;
    BOOL l = IsLit() ? TRUE : FALSE;
    // Nothing repaints unless lit or disabled actually changed.
    if (l == lit && d == disabled) {
        return;
    }
    lit = l;
    disabled = d;
    Invalidate(FALSE);
}

void CBtnLEDBase::OnUnitBound()
{
    // The button rebinds first so that RefreshState reads the new unit's values.
    RebindToCurrentUnit();
    RefreshState();
}
