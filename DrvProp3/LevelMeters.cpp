// The meters' creation, ballistics, drawing and painting.
#include "DrvProp3/LevelMeters.h"

IMPLEMENT_DYNAMIC(CMeterBaseClass, CuView)
BEGIN_MESSAGE_MAP(CMeterBaseClass, CuView)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CMeter, CMeterBaseClass)
BEGIN_MESSAGE_MAP(CMeter, CMeterBaseClass)
ON_WM_PAINT()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CMeter::CMeter()
{
    // Meters also take the stage tick, which drives their ballistics through OnTick.
    unitMask = EventBit(EV_ALL_PARAMS) | EventBit(EV_REFRESH_ALL);
    stageMask = EventBit(EV_UNIT_BOUND) | EventBit(EV_TICK);
}

BOOL CMeter::CreateMeter(UnitRecord* record, CBmpObj* meterImage, CDevLvMtrMgr* meterManager,
                         ULONG meterChannel, CWnd* parent, UINT id, const RECT& rect)
{
    // The unit is bound before the window exists; if creation fails, DetachMeter leaves the events
    // and clears every field.
    BindUnit(record);
    image = meterImage;
    manager = meterManager;
    channel = meterChannel;
    if (!CreateChild(id, rect, parent, InitVisible())) {
        Destroy();
        DetachMeter();
        return FALSE;
    }
    // width and height are taken from rect and size both the off-screen bitmap and the copied
    // rows.
    width = rect.right - rect.left;
    height = rect.bottom - rect.top;
    return TRUE;
}

void CMeter::Destroy()
{
    if (m_hWnd != nullptr) {
        DestroyWindow();
    }
}

void CMeter::DetachMeter()
{
    LeaveAll();
    ClearMeter();
}

void CMeter::HideMeter()
{
    // shown caches visibility so that ShowWindow runs only on a change.
    if (shown) {
        ShowWindow(SW_HIDE);
        shown = 0;
    }
}

void CMeter::ShowMeter()
{
    if (!shown) {
        // SW_SHOWNOACTIVATE shows the meter without activating it.
        ShowWindow(SW_SHOWNOACTIVATE);
        shown = 1;
    }
}

void CMeter::ClearMeter()
{
    channel = 0;
    image = nullptr;
    manager = nullptr;
    width = height = 0;
    shown = 0;
}

ULONG CMeter::InitVisible()
{
    shown = IsVisible();
    return shown;
}

void CMeter::OnUnitBound()
{
    RebindToCurrentUnit();
    // A newly bound unit starts from reset levels, then visibility is set and one tick's reading
    // is taken.
    ResetLevels();
    if (IsVisible()) {
        ShowMeter();
    } else {
        HideMeter();
    }
    UpdateTick();
}

void CMeter::Refresh()
{
    // Events can arrive while the meter has no window, and then nothing is done.
    if (m_hWnd == nullptr) {
        return;
    }
    if (IsVisible()) {
        ShowMeter();
    } else {
        HideMeter();
    }
    UpdateTick();
}

void CMeter::OnTick()
{
    // The countdown runs before UpdateTick, so a 50-tick hold is checked against the count that
    // remains after this tick.
    CountDown();
    Refresh();
}

void CMeter::CopyRows(HDC dc, int top, int bottom, bool lit)
{
    if (image == nullptr || image->IsNull() || bottom <= top) {
        return;
    }
    // The lit column sits at x 0 and the unlit column at x width, and rows are copied at the same
    // y they are drawn to.
    DrawImageCell(*image, dc, 0, top, width, bottom - top, lit ? 0 : width, top, SRCCOPY, false);
}

void CMeter::PaintMeter(HDC dc)
{
    // The meter is drawn into a memory bitmap and sent to the screen in one BitBlt, so partial
    // drawing never shows.
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP picture = CreateCompatibleBitmap(dc, width, height);
    if (memory != nullptr && picture != nullptr) {
        HGDIOBJ old = SelectObject(memory, picture);
        DrawMeter(memory);
        BitBlt(dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
        SelectObject(memory, old);
    }
    if (picture != nullptr) {
        DeleteObject(picture);
    }
    if (memory != nullptr) {
        DeleteDC(memory);
    }
}

void CMeter::OnPaint()
{
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    PaintMeter(dc);
    ::EndPaint(m_hWnd, &paint);
}

void CMeter::OnDestroy()
{
    DetachMeter();
    CuView::OnDestroy();
}

bool CLvlMtr::UpdateHold(double level)
{
    // A hold above the reading stays put while ticks remain.
    if (IsHolding(level)) {
        return false;
    }
    // A new peak latches for 50 ticks; once ticks run out, a hold at -10 over a reading of -20
    // falls to -10.72, then to -11.44, one step per tick.
    if (level >= holdDb) {
        holdDb = level;
        holdTicks = kHoldTicks;
    } else {
        double h = holdDb - kHoldFallDb;
        if (level > h) {
            // The falling line met the reading: it latches again there.
            holdDb = level;
            holdTicks = kHoldTicks;
        } else {
            holdDb = h;
        }
    }
    return true;
}

void CLvlMtr::UpdateTick()
{
    double level = Reading();
    bool changed = UpdateHold(level);
    // When neither the hold nor the bar changed, no repaint is requested.
    if (!changed && levelDb == level) {
        return;
    }
    // The bar rises at once but falls at most 0.72 dB per tick: with the bar at -10 and a reading
    // of -30 it goes to -10.72.
    if (level > levelDb) {
        levelDb = level;
    } else {
        double fallen = levelDb - kFallDb;
        levelDb = level > fallen ? level : fallen;
    }
    if (m_hWnd != nullptr) {
        Invalidate(FALSE);
    }
}

void CLvlMtr::DrawMeter(HDC dc)
{
    MeterBarGeometry g = {height, topZone, bottomZone};
    // Rows above from are drawn unlit and rows from there down are drawn lit, so the bar grows
    // upward from the bottom.
    int from = LevelBarLitFrom(g, levelDb);
    CopyRows(dc, 0, from, false);
    CopyRows(dc, from, height, true);
    int hold = LevelBarHoldRow(g, holdDb);
    if (hold != kMeterNoLine) {
        // The hold line is two rows tall, cut off at the meter's bottom.
        CopyRows(dc, hold, hold + 2 < height ? hold + 2 : height, true);
    }
}

bool CGrMtr::UpdateHold(double level)
{
    if (IsHolding(level)) {
        return false;
    }
    // Gain reduction is mirrored: the hold tracks the lowest value, and a hold at -6 with ticks
    // used up and a reading of 0 rises to -5.28.
    if (holdDb >= level) {
        holdDb = level;
        holdTicks = kHoldTicks;
    } else {
        double h = holdDb + kHoldFallDb;
        if (h > level) {
            holdDb = level;
            holdTicks = kHoldTicks;
        } else {
            holdDb = h;
        }
    }
    return true;
}

void CGrMtr::UpdateTick()
{
    double level = Reading();
    bool changed = UpdateHold(level);
    if (!changed && levelDb == level) {
        return;
    }
    // The bar drops to a lower reading at once and moves back up by at most 0.72 dB per tick.
    if (levelDb > level) {
        levelDb = level;
    } else {
        double risen = levelDb + kFallDb;
        levelDb = level < risen ? level : risen;
    }
    if (m_hWnd != nullptr) {
        Invalidate(FALSE);
    }
}

void CGrMtr::DrawMeter(HDC dc)
{
    MeterBarGeometry g = {height, topZone, bottomZone};
    int to = GainBarLitTo(g, levelDb);
    // Gain reduction lights from the top down to the row for levelDb.
    CopyRows(dc, 0, to, true);
    CopyRows(dc, to, height, false);
    int hold = GainBarHoldRow(g, holdDb);
    if (hold != kMeterNoLine) {
        CopyRows(dc, hold, hold + 2, true);
    }
}

void CPeakMtrBase::UpdateTick()
{
    levelDb = Reading();
    // Each over-threshold reading restarts the lamp count at 100 ticks, so the lamp stays lit for
    // about 100 ticks after the last such reading.
    if (IsOverThreshold()) {
        litTicks = LitTicks();
    }
    ULONG now = litTicks > 0 ? 1 : 0;
    // The lamp repaints only when it turns on or off.
    if (now != lit) {
        lit = now;
        if (m_hWnd != nullptr) {
            Invalidate(FALSE);
        }
    }
}

void CPeakMtrBase::DrawMeter(HDC dc)
{
    if (shown) {
        // A hidden lamp draws nothing; a shown one copies the full height from the lit or unlit
        // column.
        CopyRows(dc, 0, height, lit != 0);
    }
}
