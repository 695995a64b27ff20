// The value controls' position model, input handling and drawing.
#include "DrvProp3/ValueControl.h"

#include <stdlib.h>

void CDispVr::Draw(HDC dc)
{
    if (imageSet != nullptr) {
        imageSet->DrawFrame(dc, frame);
    }
}

void CDispVr::SetFrame(int f)
{
    // An unchanged frame leaves the window alone, so drag steps that stay within one frame cause
    // no repaint.
    if (f == frame) {
        return;
    }
    frame = f;
    if (owner != nullptr && owner->GetSafeHwnd() != nullptr) {
        owner->Invalidate(TRUE);
    }
}

IMPLEMENT_DYNAMIC(CCtrlWnd, CuView)
BEGIN_MESSAGE_MAP(CCtrlWnd, CuView)
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_MOUSEMOVE()
ON_WM_PAINT()
ON_WM_DESTROY()
ON_WM_RBUTTONUP()
ON_WM_CAPTURECHANGED()
ON_WM_KEYDOWN()
ON_MESSAGE(WM_PANEL_WHEEL, OnPanelWheel)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CVrBmp, CCtrlWnd)
BEGIN_MESSAGE_MAP(CVrBmp, CCtrlWnd)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CVrBmpH, CVrBmp)
BEGIN_MESSAGE_MAP(CVrBmpH, CVrBmp)
END_MESSAGE_MAP()

int CCtrlWnd::Clamp(int v) const
{
    // The limits may come in either order: with limitA 256 and limitB 0, 300 becomes 256 and -5
    // becomes 0.
    if (limitA < limitB) {
        return v < limitA ? limitA : (v > limitB ? limitB : v);
    }
    return v < limitB ? limitB : (v > limitA ? limitA : v);
}

int CCtrlWnd::FrameOf(int p)
{
    int first = display != nullptr ? display->GetFirstFrame() : 0;
    int last = display != nullptr ? display->GetLastFrame() : 0;
    // This maps p linearly from limitA..limitB onto first..last and rounds by adding steps/2. With
    // limits 0 and 256, steps 256 and frames 0..50, p 128 gives (6400 + 0 + 128) / 256 = 25. The
    // result is clamped to first..last either way.
    int frame = ((p - limitA) * last + (limitB - p) * first + steps / 2) / steps;
    if (frame < first) {
        return first;
    }
    return frame > last ? last : frame;
}

double CCtrlWnd::UnitsPerPixel(UINT keys)
{
    (void)keys;
    // This gives position units per pixel of drag: steps 256 over a travel of 50 gives 5.12.
    return static_cast<double>(steps) / static_cast<double>(display->GetTravel());
}

void CCtrlWnd::SetDisplayFrame(int frame)
{
    display->SetFrame(frame);
}

BOOL CCtrlWnd::CreateInRect(CWnd* parent, const RECT& rect, UINT id, BOOL visible)
{
    // The placement keeps the rect in the parent's client coordinates, and Draw uses it as the
    // source offset into the panel's background.
    placement = {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
    if (!CreateChild(id, rect, parent, visible)) {
        return FALSE;
    }
    OnCreated();
    return TRUE;
}

void CCtrlWnd::ChangeByUser(int v, UINT keys)
{
    position = Clamp(v);
    OnValueChanged(keys);
    SetFrame(FrameOf(position));
}

void CCtrlWnd::OnKeyDown(UINT key, UINT repeat, UINT flags)
{
    (void)repeat;
    (void)flags;
    // A key step counts as a fine step: the Shift flag.
    if (key == VK_LEFT || key == VK_DOWN) {
        ChangeByUser(position - 1, MK_SHIFT);
    } else if (key == VK_UP || key == VK_RIGHT) {
        ChangeByUser(position + 1, MK_SHIFT);
    }
    Default();
}

void CCtrlWnd::OnLButtonDown(UINT keys, CPoint point)
{
    SetFocus();
    OnBeforeClick();
    // A control that cannot edit, or that holds the capture already, only takes the focus and runs
    // OnBeforeClick.
    if (!CanEdit() || ::GetCapture() == m_hWnd) {
        return;
    }
    SetCapture();
    anchorPos = position;
    anchorPoint = point;
    dragging = TRUE;
    // The button bits are dropped, so during the click keyFlags holds only modifier keys such as
    // MK_SHIFT; OnMouseMove later stores the full keys.
    keyFlags = keys & ~static_cast<UINT>(MK_LBUTTON | MK_RBUTTON);
    OnClickAt(point);
    OnDragStarted();
}

void CCtrlWnd::OnMouseMove(UINT keys, CPoint point)
{
    OnMouseMoveHook(keys, point);
    // Moves made without a drag of this window reach only the hook.
    if (!dragging || ::GetCapture() != m_hWnd) {
        return;
    }
    keyFlags = keys;
    double units = UnitsPerPixel(keys);
    int mode = DragMode();
    int dx = point.x - anchorPoint.x;
    int dy = point.y - anchorPoint.y;
    int d;
    // Mode 0 follows one axis: dx for a horizontal control, and dy for a vertical one, where
    // moving down increases the position.
    if (mode == 0) {
        d = horizontal ? dx : dy;
    } else {
        // The larger movement wins; upward counts positive and a tie counts as vertical.
        d = abs(dx) > abs(dy) ? dx : anchorPoint.y - point.y;
    }
    // The distance is measured from the anchor, which moves only when the position changes, so
    // small moves add up. At 0.3 units per pixel, 3 pixels give 0 and keep the anchor; 4 pixels
    // give 1 and reset it.
    int n = Clamp(anchorPos + static_cast<int>(d * units));
    if (n != position) {
        anchorPoint = point;
        anchorPos = n;
    }
    position = n;
    OnValueChanged(keyFlags);
    SetFrame(FrameOf(position));
}

void CCtrlWnd::EndDrag()
{
    // OnDragEnded runs only when this window holds the capture at that point; otherwise only
    // dragging is cleared.
    if (::GetCapture() == m_hWnd) {
        ::ReleaseCapture();
        OnDragEnded();
    }
    dragging = FALSE;
}

void CCtrlWnd::OnLButtonUp(UINT keys, CPoint point)
{
    (void)keys;
    (void)point;
    EndDrag();
}

void CCtrlWnd::OnCaptureChanged(CWnd* window)
{
    (void)window;
    EndDrag();
    Default();
}

void CCtrlWnd::OnRButtonUp(UINT keys, CPoint point)
{
    RECT client = GetClientArea();
    // The right-click hook runs only for a release inside the client area while the left button is
    // up, so not during a drag.
    if (!(keys & MK_LBUTTON) && ::PtInRect(&client, point)) {
        OnRightClick();
    }
}

LRESULT CCtrlWnd::OnPanelWheel(WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    if (::GetFocus() != m_hWnd) {
        SetFocus();
    }
    // wParam carries the signed wheel delta in its high word and the key flags in its low word.
    OnWheel(static_cast<short>(HIWORD(wParam)), LOWORD(wParam));
    return 0;
}

void CCtrlWnd::OnWheel(int delta, UINT keys)
{
    (void)keys;
    // One notch of 120 moves the position by one unit, and -240 moves it down by two. A delta
    // under 120 moves nothing, because integer division truncates toward zero.
    ChangeByUser(position + delta / 120, MK_SHIFT);
}

void CCtrlWnd::OnPaint()
{
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    Draw(dc);
    ::EndPaint(m_hWnd, &paint);
}

void CCtrlWnd::Draw(HDC dc)
{
    // Only a parent that MFC knows as a CuPnlWnd has a background to copy; otherwise nothing is
    // drawn.
    auto* panel = dynamic_cast<CuPnlWnd*>(CWnd::FromHandlePermanent(::GetParent(m_hWnd)));
    if (panel == nullptr || dc == nullptr) {
        return;
    }
    // The control starts from the panel's pixels under it, so it needs no transparency.
    HDC background = CreateCompatibleDC(dc);
    HGDIOBJ oldBackground = SelectObject(background, static_cast<HBITMAP>(panel->background));
    HBITMAP picture = CreateCompatibleBitmap(dc, placement.width, placement.height);
    HDC work = CreateCompatibleDC(dc);
    HGDIOBJ oldWork = SelectObject(work, picture);
    // The background and the frame are composed off screen and shown with one blit, so the control
    // never shows a half-drawn state.
    BitBlt(work, 0, 0, placement.width, placement.height, background, placement.x, placement.y, SRCCOPY);
    if (display != nullptr) {
        display->Draw(work);
    }
    BitBlt(dc, 0, 0, placement.width, placement.height, work, 0, 0, SRCCOPY);
    // The old objects are selected back before the DCs and the bitmap are deleted, because GDI
    // cannot delete a bitmap still selected into a DC.
    SelectObject(work, oldWork);
    DeleteDC(work);
    DeleteObject(picture);
    SelectObject(background, oldBackground);
    DeleteDC(background);
}

void CCtrlWnd::OnDestroy()
{
    // Default runs before the OnDestroyed hook, so subclasses clean up after the default destroy
    // handling.
    Default();
    OnDestroyed();
}

void CVrBmp::SetFrame(int frame)
{
    if (display->GetFrame() != frame) {
        SetDisplayFrame(frame);
    }
}

BOOL CVrBmp::CreateAt(CWnd* parent, POINT point, CRsVr* imageSet, UINT id, BOOL visible)
{
    frameDisplay.owner = this;
    frameDisplay.rect = imageSet->GetCellRect(0);
    // When the display's Create fails, the display is released and keeps no image set, but the
    // window is still created with the cell size.
    if (frameDisplay.Create()) {
        frameDisplay.imageSet = imageSet;
        frameDisplay.firstFrame = imageSet->firstFrame;
        frameDisplay.lastFrame = imageSet->lastFrame;
        // travel is the span of frames, for example 50 for frames 0..50; UnitsPerPixel divides
        // steps by it.
        frameDisplay.travel = frameDisplay.lastFrame - frameDisplay.firstFrame;
        frameDisplay.frame = 0;
    } else {
        frameDisplay.Release();
    }
    SIZE cell = imageSet->GetCellSize();
    RECT r = {point.x, point.y, point.x + cell.cx, point.y + cell.cy};
    return CreateInRect(parent, r, id, visible);
}
