// The compressor curve: its image set, the reading of the channel's parameters, the outline and
// the composition of the off-screen picture.
#include "DrvProp3/CompCurve.h"

#include "DrvProp3/resource.h"

IMPLEMENT_DYNAMIC(CDispCmp, CuView)
BEGIN_MESSAGE_MAP(CDispCmp, CuView)
ON_WM_PAINT()
ON_WM_DESTROY()
END_MESSAGE_MAP()

bool CRsCmp::Load()
{
    // Images load in this order, and the first failure frees everything loaded so far and returns
    // false. Brushes and pens are made only after all five load.
    CBmpObj* order[5] = {&backOn, &overOn, &backOff, &overOff, &overTop};
    const UINT ids[5] = {IDP_COMP_BACK_ON, IDP_COMP_OVER_ON, IDP_COMP_BACK_OFF, IDP_COMP_OVER_OFF,
                         IDP_COMP_TOP};
    for (int i = 0; i < 5; ++i) {
        order[i]->LoadPng(PanelResourceModule(), ids[i]);
        if (order[i]->IsNull()) {
            Free();
            return false;
        }
    }
    brushOn = new Gdiplus::SolidBrush(Gdiplus::Color(0xFFB6643C));
    brushOff = new Gdiplus::SolidBrush(Gdiplus::Color(0xFF534138));
    penOn = new Gdiplus::Pen(Gdiplus::Color(0xFF3C3C3C), 1.8f);
    penOff = new Gdiplus::Pen(Gdiplus::Color(0xFF383838), 1.8f);
    return true;
}

void CRsCmp::Free()
{
    for (CBmpObj* image : {&backOn, &overOn, &backOff, &overOff, &overTop}) {
        if (!image->IsNull()) {
            image->Destroy();
        }
    }
    delete brushOn;
    delete brushOff;
    delete penOn;
    delete penOff;
    // Nulling the pointers lets Free run again, from Load's failure path or later, without
    // deleting anything twice.
    brushOn = brushOff = nullptr;
    penOn = penOff = nullptr;
}

double CompRatioOf(ULONG raw)
{
    // Raw settings 0..7 index real ratios. Raw 8 gives 0.0, which CompCurvePoint treats as an
    // infinite ratio, and raw values of 9 or more give 1.0.
    static const double table[9] = {1.0, 1.2, 1.5, 2.0, 2.8, 4.0, 8.0, 16.0, 0.0};
    return raw < 9 ? table[raw] : 1.0;
}

Gdiplus::PointF CompCurvePoint(const CompCurveParams& p, double inputDb, int width, int height)
{
    float w = static_cast<float>(width);
    float h = static_cast<float>(height);
    float level = static_cast<float>(inputDb);
    float threshold = static_cast<float>(p.threshold);
    float gain = static_cast<float>(p.gain);
    float output;
    // At or below the threshold, output is input plus gain; above it, output rises by 1/ratio per
    // dB. E.g. threshold -20, ratio 4, gain 0 and input -8 give -20 + 12/4 = -17 dB.
    if (level <= threshold) {
        output = level + gain;
    } else if (p.ratio < 1.0) {
        output = threshold + gain; // infinite ratio: flat above the threshold
    } else {
        output = threshold + gain + (level - threshold) / static_cast<float>(p.ratio);
    }
    // Input -60..0 dB maps to x 0..width and output 0..-60 dB to y 0..height. In a 120 by 60
    // window, input -8 with output -17 lands at x 104, y 17.
    return Gdiplus::PointF(w * (1.0f + level / 60.0f), -output * h / 60.0f);
}

CompCurveShape CompCurveOutline(const CompCurveParams& p, int width, int height)
{
    // The points run bottom-left, curve start, knee, 0 dB point, bottom-right.
    CompCurveShape shape;
    // A gate at or below -60 dB lies left of the window and counts as none.
    shape.withGate = p.gate != 0.0 && p.gate > -60.0;
    float h = static_cast<float>(height);
    if (shape.withGate) {
        shape.points[0] = Gdiplus::PointF(CompCurvePoint(p, p.gate, width, height).X, h);
        shape.points[1] = CompCurvePoint(p, p.gate, width, height);
        // With a gate, the outline rises vertically at the gate level, and the knee sits at the
        // higher of gate and threshold so it never falls left of that edge.
        shape.points[2] = CompCurvePoint(p, p.gate > p.threshold ? p.gate : p.threshold, width, height);
    } else {
        shape.points[0] = Gdiplus::PointF(0.0f, h);
        shape.points[1] = CompCurvePoint(p, -60.0, width, height);
        shape.points[2] = CompCurvePoint(p, p.threshold, width, height);
    }
    shape.points[3] = CompCurvePoint(p, 0.0, width, height);
    shape.points[4] = Gdiplus::PointF(static_cast<float>(width), h);
    return shape;
}

CDispCmp::CDispCmp()
{
    unitMask = EventBit(EV_ALL_PARAMS) | EventBit(EV_COMP) | EventBit(EV_REFRESH_ALL);
    stageMask = EventBit(EV_UNIT_BOUND);
}

bool CDispCmp::ReadParams()
{
    CompCurveParams next;
    if (unit != nullptr && channel < 2) {
        const ChannelParams& c = unit->state.channels[channel];
        next.compOn = c.compOn;
        // Raw values are offsets: gate is raw minus 70, threshold and gain are raw minus 50, so a
        // raw threshold of 30 means -20 dB. A raw gate of 0 stays 0.0, which the outline reads as
        // no gate.
        next.gate = c.gate != 0 ? static_cast<double>(c.gate) - 70.0 : 0.0;
        next.threshold = static_cast<double>(c.threshold) - 50.0;
        next.ratio = CompRatioOf(c.ratio);
        next.gain = static_cast<double>(c.compGain) - 50.0;
    } else {
        // With no unit, or a channel past 1, the curve uses -50 dB for both threshold and gain.
        next.threshold = -50.0;
        next.gain = -50.0;
    }
    // Refresh recomposes only when this is true, that is, when some field differs from the last
    // read.
    bool changed = next.compOn != params.compOn || next.gate != params.gate ||
                   next.threshold != params.threshold || next.ratio != params.ratio ||
                   next.gain != params.gain;
    params = next;
    return changed;
}

void CDispCmp::DrawCurve(HDC dc)
{
    if (imageSet == nullptr) {
        return;
    }
    Gdiplus::Graphics graphics(dc);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    CompCurveShape shape = CompCurveOutline(params, size.cx, size.cy);
    Gdiplus::Brush* brush = params.compOn ? imageSet->brushOn : imageSet->brushOff;
    Gdiplus::Pen* pen = params.compOn ? imageSet->penOn : imageSet->penOff;
    if (brush != nullptr) {
        // The fill closes all five points along the bottom edge. The line skips the bottom corners
        // but keeps the vertical gate edge when a gate is shown.
        graphics.FillPolygon(brush, shape.points, 5, Gdiplus::FillModeAlternate);
    }
    if (pen != nullptr) {
        if (shape.withGate) {
            graphics.DrawLines(pen, shape.points, 4);
        } else {
            graphics.DrawLines(pen, shape.points + 1, 3);
        }
    }
}

void CDispCmp::Compose()
{
    if (memoryDc == nullptr || imageSet == nullptr) {
        return;
    }
    const CBmpObj& back = params.compOn ? imageSet->backOn : imageSet->backOff;
    const CBmpObj& over = params.compOn ? imageSet->overOn : imageSet->overOff;
    // Layers go in this order: back image, curve, over image, then top image, all into the
    // off-screen DC.
    DrawImageCell(back, memoryDc, 0, 0, size.cx, size.cy, 0, 0, SRCCOPY, false);
    DrawCurve(memoryDc);
    DrawImageCell(over, memoryDc, 0, 0, size.cx, size.cy, 0, 0, SRCCOPY, true);
    DrawImageCell(imageSet->overTop, memoryDc, 0, 0, size.cx, size.cy, 0, 0, SRCCOPY, true);
}

BOOL CDispCmp::CreateCurve(UnitRecord* record, ULONG curveChannel, CWnd* parent, const RECT& rect,
                           CRsCmp* images, UINT id)
{
    BindUnit(record);
    channel = curveChannel;
    imageSet = images;
    if (!CreateChild(id, rect, parent, TRUE)) {
        DestroyCurve();
        return FALSE;
    }
    HDC windowDc = ::GetDC(m_hWnd);
    memoryDc = windowDc != nullptr ? CreateCompatibleDC(windowDc) : nullptr;
    if (memoryDc != nullptr) {
        // The bitmap is made compatible with the window DC rather than the new memory DC, whose
        // default bitmap is monochrome.
        memoryBitmap = CreateCompatibleBitmap(windowDc, size.cx, size.cy);
    }
    if (windowDc != nullptr) {
        ::ReleaseDC(m_hWnd, windowDc);
    }
    if (memoryBitmap == nullptr) {
        DestroyCurve();
        return FALSE;
    }
    // The previous bitmap is kept so DestroyCurve can select it back before deleting the DC.
    previousBitmap = SelectObject(memoryDc, memoryBitmap);
    ReadParams();
    Compose();
    return TRUE;
}

void CDispCmp::DestroyCurve()
{
    if (m_hWnd != nullptr) {
        DestroyWindow();
    }
    LeaveAll();
    // Restoring the original bitmap first means memoryBitmap is no longer selected into a DC when
    // it is deleted.
    if (memoryDc != nullptr) {
        if (previousBitmap != nullptr) {
            SelectObject(memoryDc, previousBitmap);
        }
        DeleteDC(memoryDc);
    }
    if (memoryBitmap != nullptr) {
        DeleteObject(memoryBitmap);
    }
    memoryDc = nullptr;
    memoryBitmap = nullptr;
    previousBitmap = nullptr;
    imageSet = nullptr;
}

void CDispCmp::PaintTo(HDC dc)
{
    if (memoryDc != nullptr) {
        BitBlt(dc, 0, 0, size.cx, size.cy, memoryDc, 0, 0, SRCCOPY);
    }
}

void CDispCmp::Refresh()
{
    if (ReadParams() && m_hWnd != nullptr) {
        Compose();
        // FALSE skips erasing the background, because PaintTo copies the whole size.cx by size.cy
        // picture over it.
        Invalidate(FALSE);
    }
}

void CDispCmp::OnPaint()
{
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    PaintTo(dc);
    ::EndPaint(m_hWnd, &paint);
}

void CDispCmp::OnDestroy()
{
    LeaveAll();
    CuView::OnDestroy();
}
