// The compressor curve of one strip: output level over input level from -60 dB to 0 dB with the
// channel's gate, threshold, ratio and output gain, drawn in the colours of the compressor's
// state over the shared image set CRsCmp, and redrawn whenever a compressor parameter changes.
#pragma once

#include "DrvProp3/EventList.h"
#include "DrvProp3/ImageObjects.h"
#include "DrvProp3/WindowLayer.h"

#include <objbase.h>
#include <gdiplus.h>

// The five images, two brushes and two pens all curves of a panel draw with.
class CRsCmp
{
public:
    CRsCmp() = default;
    virtual ~CRsCmp() { Free(); }
    CRsCmp(const CRsCmp&) = delete;
    CRsCmp& operator=(const CRsCmp&) = delete;

    // Loads the images in order, stopping at the first that fails (then frees everything and
    // answers false), then creates the brushes and pens.
    virtual bool Load();
    virtual void Free();

    CBmpObj backOn;  // 274
    CBmpObj overOn;  // 271
    CBmpObj backOff; // 273
    CBmpObj overOff; // 272
    CBmpObj overTop; // 275
    Gdiplus::SolidBrush* brushOn = nullptr;
    Gdiplus::SolidBrush* brushOff = nullptr;
    Gdiplus::Pen* penOn = nullptr;
    Gdiplus::Pen* penOff = nullptr;
};

// The curve's parameters in dB (ratio 0.0: infinite).
struct CompCurveParams
{
    ULONG compOn = 0;
    double gate = 0.0;
    double threshold = 0.0;
    double ratio = 1.0;
    double gain = 0.0;
};

// The outline of a curve in a window of width x height: points[0..4] are P1 to P5; the line
// drawn starts at P1 with a gate, at P2 without.
struct CompCurveShape
{
    Gdiplus::PointF points[5];
    bool withGate = false;
};

// The curve's ratio for the raw ratio 0-8 (1.0 for 9 and more).
double CompRatioOf(ULONG raw);
// The point of input level inputDb on the curve, not clamped to the window.
Gdiplus::PointF CompCurvePoint(const CompCurveParams& p, double inputDb, int width, int height);
CompCurveShape CompCurveOutline(const CompCurveParams& p, int width, int height);

class CDispCmp : public CuView, public CEvEntry, public CCplDef
{
    DECLARE_DYNAMIC(CDispCmp)
public:
    CDispCmp();

    LPCWSTR GetWindowName() override { return L"CDispCmp"; }
    // Reads the channel's parameters from the record's copy; true when any of them changed.
    virtual bool ReadParams();
    virtual void DrawCurve(HDC dc);
    // Binds to record, creates the window and its off-screen picture, reads and composes. Any
    // failure cleans up and answers FALSE.
    virtual BOOL CreateCurve(UnitRecord* record, ULONG curveChannel, CWnd* parent, const RECT& rect,
                             CRsCmp* images, UINT id);
    virtual void DestroyCurve();
    // Background, curve and overlays of the state into the off-screen picture.
    virtual void Compose();
    virtual void PaintTo(HDC dc);

    void OnAllParams() override { Refresh(); }
    void OnComp() override { Refresh(); }
    void OnRefreshAll() override { Refresh(); }
    void OnUnitBound() override
    {
        RebindToCurrentUnit();
        Refresh();
    }

    ULONG channel = 0;
    CompCurveParams params;
    CRsCmp* imageSet = nullptr;
    HDC memoryDc = nullptr;
    HBITMAP memoryBitmap = nullptr;
    HGDIOBJ previousBitmap = nullptr;

    void OnPaint();
    void OnDestroy();

private:
    void Refresh();
    DECLARE_MESSAGE_MAP()
};
