// Showing, placing, drawing and hiding the value tip.
#include "DrvProp3/ValueTip.h"

#include <string.h>

IMPLEMENT_DYNAMIC(CValTip, CuView)
BEGIN_MESSAGE_MAP(CValTip, CuView)
ON_WM_PAINT()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CValTip::CValTip()
{
    unitMask = EventBit(EV_VALUE_TIP) | EventBit(EV_ALL_PARAMS);
    stageMask = EventBit(EV_UNIT_BOUND) | EventBit(EV_TICK);
}

BOOL CValTip::CreateTip(CWnd* parent, UINT id)
{
    RECT r = {0, 0, kWidth, kHeight};
    if (!CreateChild(id, r, parent, FALSE)) {
        return FALSE;
    }
    // Creation succeeds only when the text display initialises too.
    return textDisplay.Init(L"Arial", 8, 0, 0xCCCC00, RGB(0, 0, 0), DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

bool CValTip::OwnsBlock() const
{
    if (unit == nullptr || m_hWnd == nullptr) {
        return false;
    }
    // The block belongs to this tip only when the window that wrote it has the same top-level
    // window, so a tip in another top-level window of the same unit ignores it.
    return unit->valueTip.owner != nullptr && unit->valueTip.owner == ::GetAncestor(m_hWnd, GA_ROOT);
}

void CValTip::ShowBlock()
{
    text.Empty();
    if (OwnsBlock()) {
        // The block's text is 8-bit; it widens character by character.
        const char* source = unit->valueTip.text;
        // At most nine characters are read, the block's limit, even when no NUL follows them.
        for (int i = 0; i < 9 && source[i] != 0; ++i) {
            text += static_cast<WCHAR>(static_cast<unsigned char>(source[i]));
        }
    }
    // An empty text hides the tip, including when the block belongs to another window.
    if (text.IsEmpty()) {
        Hide();
        return;
    }
    // Every update restarts the one-second hide count.
    hideTimer = 0;
    if (!shown) {
        shown = 1;
        ShowWindow(SW_SHOWNOACTIVATE);
    }
    // The tip is centred on the anchor: an x of 120 with a width of 44 puts its left edge at 98.
    // It moves only when that point changes.
    POINT p = {unit->valueTip.x - tipSize.cx / 2, unit->valueTip.y};
    if (p.x != lastPosition.x || p.y != lastPosition.y) {
        lastPosition = p;
        SetWindowPos(nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    Invalidate(FALSE);
}

void CValTip::Hide()
{
    hideTimer = 0;
    shown = 0;
    if (m_hWnd != nullptr) {
        ShowWindow(SW_HIDE);
    }
    // The block is cleared only when it belongs to this window, so another window's tip text stays
    // in place; with the owner null, a later all-parameter event does not show it again.
    if (OwnsBlock()) {
        memset(unit->valueTip.text, 0, sizeof(unit->valueTip.text));
        unit->valueTip.owner = nullptr;
    }
}

void CValTip::OnUnitBound()
{
    RebindToCurrentUnit();
    ShowBlock();
}

void CValTip::OnTick()
{
    if (!shown) {
        return;
    }
    // Each tick adds 30 while the tip is shown, so it hides on the 34th tick after its last update
    // (34 × 30 = 1020).
    hideTimer += 30;
    if (hideTimer >= 1000) {
        Hide();
    }
}

void CValTip::DrawTip(HDC dc)
{
    Gdiplus::Graphics graphics(dc);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    Gdiplus::Pen frame(Gdiplus::Color(0xFF5A5A5A), 1.0f);
    // The frame ends one pixel inside the right and bottom edges, so it stays within the 44 × 14
    // bitmap.
    graphics.DrawRectangle(&frame, 0, 0, tipSize.cx - 1, tipSize.cy - 1);
    if (textDisplay.font != nullptr) {
        RECT inner = {1, 1, tipSize.cx - 2, tipSize.cy - 2};
        FillAndDraw(&textDisplay, dc, text, inner);
    }
}

void CValTip::OnPaint()
{
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP picture = CreateCompatibleBitmap(dc, tipSize.cx, tipSize.cy);
    HGDIOBJ old = SelectObject(memory, picture);
    DrawTip(memory);
    BitBlt(dc, 0, 0, tipSize.cx, tipSize.cy, memory, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    DeleteObject(picture);
    DeleteDC(memory);
    ::EndPaint(m_hWnd, &paint);
}

void CValTip::TearDown()
{
    textDisplay.Release();
    LeaveAll();
}

void CValTip::OnDestroy()
{
    // The font is released and the event lists are left before the base class's destroy handling.
    TearDown();
    CuView::OnDestroy();
}
