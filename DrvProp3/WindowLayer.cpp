// Geometry and creation of the drawn windows, the panel's off-screen painting, its wheel and
// the holds of its running handlers.
#include "DrvProp3/WindowLayer.h"

#include "DrvProp3/PanelMessages.h"

// Gives the drawn windows their geometry from the rectangle they were created with, and paints a
// panel by copying its background into an off-screen bitmap, letting the panel draw its overlay
// there, then copying the result to the screen in one blit. Wheel messages that reach a panel are
// passed on to the enabled, visible child under the cursor. CPanelHold counts the running handlers
// on a panel; when the last one ends and a stage has set releaseTo, that stage is posted
// WM_PANEL_RELEASED.
IMPLEMENT_DYNAMIC(CuWnd, CWnd)
BEGIN_MESSAGE_MAP(CuWnd, CWnd)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CuView, CuWnd)
BEGIN_MESSAGE_MAP(CuView, CuWnd)
END_MESSAGE_MAP()

IMPLEMENT_DYNCREATE(CuPnlWnd, CuView)
BEGIN_MESSAGE_MAP(CuPnlWnd, CuView)
ON_WM_PAINT()
ON_WM_DESTROY()
ON_WM_TIMER()
END_MESSAGE_MAP()

IMPLEMENT_DYNCREATE(CCplPnlWnd, CuPnlWnd)
BEGIN_MESSAGE_MAP(CCplPnlWnd, CuPnlWnd)
ON_MESSAGE(WM_PANEL_WHEEL, OnPanelWheel)
END_MESSAGE_MAP()

SIZE CuWnd::GetSize()
{
    // The size is stored only by CreateChild, so it stays zero until a window exists.
    if (m_hWnd == nullptr) {
        return {0, 0};
    }
    return size;
}

RECT CuWnd::GetRect()
{
    if (m_hWnd == nullptr) {
        return {0, 0, 0, 0};
    }
    // Built from origin and size as CreateChild stored them, in the parent's coordinates.
    return {origin.x, origin.y, origin.x + size.cx, origin.y + size.cy};
}

RECT CuWnd::GetClientArea()
{
    RECT r = {0, 0, 0, 0};
    if (m_hWnd != nullptr) {
        GetClientRect(&r);
    }
    return r;
}

UINT CuWnd::GetId()
{
    if (m_hWnd == nullptr) {
        return 0;
    }
    return static_cast<UINT>(::GetWindowLongW(m_hWnd, GWL_ID));
}

BOOL CuWnd::CreateChild(UINT id, const RECT& rect, CWnd* parent, BOOL visible)
{
    // A second create on the same object fails instead of making another window.
    if (m_hWnd != nullptr) {
        return FALSE;
    }
    DWORD style = visible ? (WS_CHILD | WS_VISIBLE) : WS_CHILD;
    if (!Create(nullptr, GetWindowName(), style, rect, parent, id)) {
        return FALSE;
    }
    // Geometry is stored only after Create succeeded, so a failed create leaves it at zero.
    origin = {rect.left, rect.top};
    size = {rect.right - rect.left, rect.bottom - rect.top};
    return IsCreated();
}

BOOL CuPnlWnd::LoadBackground()
{
    background.resourceId = GetBackgroundId();
    background.Destroy();
    background.LoadPng(PanelResourceModule(), background.resourceId);
    if (background.IsNull()) {
        return FALSE;
    }
    // One cell is the whole image, and OnPaint sizes its bitmap from it.
    background.cellSize = {background.GetWidth(), background.GetHeight()};
    return TRUE;
}

void CuPnlWnd::OnPaint()
{
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    SIZE s = background.cellSize;
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP picture = CreateCompatibleBitmap(dc, s.cx, s.cy);
    HGDIOBJ oldPicture = SelectObject(memory, picture);
    HDC source = CreateCompatibleDC(dc);
    // The background goes in first so that DrawOverlay draws on top of it.
    HGDIOBJ oldSource = SelectObject(source, static_cast<HBITMAP>(background));
    BitBlt(memory, 0, 0, s.cx, s.cy, source, 0, 0, SRCCOPY);
    SelectObject(source, oldSource);
    DeleteDC(source);
    DrawOverlay(memory);
    BitBlt(dc, 0, 0, s.cx, s.cy, memory, 0, 0, SRCCOPY);
    // The bitmap is deselected before it is deleted, because a GDI object still selected into a DC
    // cannot be deleted.
    SelectObject(memory, oldPicture);
    DeleteObject(picture);
    DeleteDC(memory);
    ::EndPaint(m_hWnd, &paint);
}

void CuPnlWnd::OnDestroy()
{
    background.Destroy();
    OnDestroying();
    CuView::OnDestroy();
}

void CuPnlWnd::OnTimer(UINT_PTR id)
{
    OnPanelTimer(id);
}

LRESULT CCplPnlWnd::OnPanelWheel(WPARAM wParam, LPARAM lParam)
{
    // The cursor's screen position as two signed 16-bit values: a monitor left of or above the
    // primary one gives negative coordinates.
    POINT p = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    ::ScreenToClient(m_hWnd, &p);
    // With no child at the point, the panel itself comes back; posting to it would run this
    // handler again with the same point, so it is skipped.
    HWND child = ::ChildWindowFromPointEx(m_hWnd, p, CWP_SKIPINVISIBLE | CWP_SKIPDISABLED);
    if (child != nullptr && child != m_hWnd) {
        ::PostMessageW(child, WM_PANEL_WHEEL, wParam, lParam);
    }
    return 0;
}

CPanelHold::CPanelHold(CWnd* window)
{
    // When given a control, the hold looks for the panel among its parent's permanent MFC objects;
    // when neither is a panel, the hold does nothing.
    panel_ = dynamic_cast<CCplPnlWnd*>(window);
    if (panel_ == nullptr && window != nullptr && window->m_hWnd != nullptr) {
        panel_ = dynamic_cast<CCplPnlWnd*>(CWnd::FromHandlePermanent(::GetParent(window->m_hWnd)));
    }
    if (panel_ != nullptr) {
        ++panel_->holds;
    }
}

CPanelHold::~CPanelHold()
{
    // Posted: the stage frees the panel once this handler has returned.
    if (panel_ != nullptr && --panel_->holds == 0 && panel_->releaseTo != nullptr) {
        ::PostMessageW(panel_->releaseTo, WM_PANEL_RELEASED, 0, 0);
    }
}
