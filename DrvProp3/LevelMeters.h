// The meter windows of the mixer panel: level bars, gain-reduction bars and peak lamps. Each
// takes its reading from the panel's meter manager on every stage tick, applies its ballistics
// (fall, hold, lamp time) and draws itself from a two-column image (left lit, right unlit).
#pragma once

#include "DrvProp3/MeterManager.h"
#include "DrvProp3/MeterScale.h"
#include "DrvProp3/WindowLayer.h"

class CMeterBaseClass : public CuView
{
    DECLARE_DYNAMIC(CMeterBaseClass)
    DECLARE_MESSAGE_MAP()
};

class CMeter : public CMeterBaseClass, public CEvEntry, public CCplDef
{
    DECLARE_DYNAMIC(CMeter)
public:
    // Per tick: 0.72 dB of fall for bars and holds; holds last 50 ticks, lamps 100.
    static constexpr double kFallDb = 0.72;
    static constexpr double kHoldFallDb = 0.72;
    static constexpr LONG kHoldTicks = 50;
    static constexpr LONG kLampTicks = 100;

    CMeter();

    LPCWSTR GetWindowName() override { return L"CMeter"; }
    // Binds to record, takes image, manager and channel, creates the window; a failed window
    // destroys the meter and answers FALSE.
    BOOL CreateMeter(UnitRecord* record, CBmpObj* meterImage, CDevLvMtrMgr* meterManager, ULONG meterChannel,
                     CWnd* parent, UINT id, const RECT& rect);

    virtual void Destroy();
    virtual void DetachMeter();
    virtual void HideMeter();
    virtual void ShowMeter();
    virtual void DrawMeter(HDC dc) = 0;
    virtual void PaintMeter(HDC dc);
    virtual void ClearMeter();
    virtual void ResetLevels() { levelDb = kMeterFloorDb; }
    virtual ULONG InitVisible();
    virtual ULONG IsVisible() { return 1; }
    virtual void UpdateTick() = 0;

    void OnUnitBound() override;
    void OnTick() override;
    void OnAllParams() override { Refresh(); }
    void OnRefreshAll() override { Refresh(); }

    ULONG channel = 0;
    CBmpObj* image = nullptr;
    CDevLvMtrMgr* manager = nullptr;
    LONG width = 0;
    LONG height = 0;
    ULONG shown = 0;
    double levelDb = kMeterFloorDb;

    void OnPaint();
    void OnDestroy();

protected:
    // The per-tick countdowns of the meter kinds that have one.
    virtual void CountDown() {}
    // Copies rows [top, bottom) from the lit or unlit column of the image.
    void CopyRows(HDC dc, int top, int bottom, bool lit);
    double Reading()
    {
        return manager != nullptr ? manager->GetLevel(static_cast<int>(channel)) : kMeterFloorDb;
    }

private:
    void Refresh();
    DECLARE_MESSAGE_MAP()
};

class CMeterBase : public CMeter
{
public:
    void ResetLevels() override
    {
        holdTicks = 0;
        holdDb = levelDb = kMeterFloorDb;
    }
    virtual bool IsHolding(double level) = 0;
    // Answers true when the hold rule ran, false while it holds.
    virtual bool UpdateHold(double level) = 0;

    double holdDb = kMeterFloorDb;
    LONG holdTicks = 0;

protected:
    void CountDown() override
    {
        if (holdTicks > 0) {
            --holdTicks;
        }
    }
};

class CLvlMtrBase : public CMeterBase
{
public:
    LONG topZone = 0;
    LONG bottomZone = 0;
};

class CLvlMtr : public CLvlMtrBase
{
public:
    void DrawMeter(HDC dc) override;
    void UpdateTick() override;
    bool IsHolding(double level) override { return holdDb > level && holdTicks > 0; }
    bool UpdateHold(double level) override;
};

class CGrMtrBase : public CMeterBase
{
public:
    LONG topZone = 0;
    LONG bottomZone = 0;
};

class CGrMtr : public CGrMtrBase
{
public:
    CGrMtr()
    {
        levelDb = 0.0;
        holdDb = 0.0;
    }
    void ResetLevels() override { holdDb = levelDb = 0.0; }
    void DrawMeter(HDC dc) override;
    void UpdateTick() override;
    bool IsHolding(double level) override { return level >= holdDb && holdTicks > 0; }
    bool UpdateHold(double level) override;
};

class CPeakMtrBase : public CMeter
{
public:
    void DrawMeter(HDC dc) override;
    void UpdateTick() override;
    virtual bool IsOverThreshold() = 0;
    virtual LONG LitTicks() { return kLampTicks; }

    ULONG lit = 0;
    LONG litTicks = 0;

protected:
    void CountDown() override
    {
        if (litTicks > 0) {
            --litTicks;
        }
    }
};

class CPeakMtr0dB : public CPeakMtrBase
{
public:
    bool IsOverThreshold() override { return levelDb >= 0.0; }
};

class CPeakMtrM2dB : public CPeakMtrBase
{
public:
    bool IsOverThreshold() override { return levelDb >= -2.0; }
};
