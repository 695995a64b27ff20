// The knobs of the pre-amp sensitivities and the mixer levels: CCtrlVolBase holds the value
// model shared by both (range, reading the unit's copy, sending, refresh from the device),
// CBtnPreSens is a channel's sensitivity (0..108 in 0.5 dB steps), CBtnVol a mixer level
// (positions 0..1024 over the taper, with the value tip).
#pragma once

#include "DrvProp3/EventList.h"
#include "DrvProp3/ValueControl.h"

class CCtrlVolBase : public CVrBmpH, public CEvEntry, public CCplDef
{
    DECLARE_DYNAMIC(CCtrlVolBase)
public:
    CCtrlVolBase();

    virtual BOOL IsIndexValid() { return index < 3; }
    virtual int PosToValue(int p) = 0;
    virtual int ValueToPos(int v) = 0;
    virtual void InitRange() = 0;
    virtual int ReadValue() = 0;
    virtual void SendValue() = 0;
    virtual void OnRefreshed() {}
    virtual void Refresh(BOOL force);

    // The panel's creation: index, extra unit events, binding to unit, the shown flag from
    // IsIndexValid, then the window with the knob image set. False when the window fails.
    BOOL CreateKnob(CWnd* parent, POINT at, CRsVr* images, UINT id, ULONG knobIndex, ULONG extraEvents,
                    UnitRecord* record);

    void OnCreated() override;
    void OnDestroyed() override { LeaveAll(); }
    void OnDragEnded() override { Refresh(TRUE); }
    int DragMode() override { return 1; }

    // Every subscribed unit event refreshes without force; EV_UNIT_BOUND rebinds first and ends
    // a drag in progress.
    void OnUnitBound() override;
    void OnChangeBit12() override { Refresh(FALSE); }
    void OnMixLevel() override { Refresh(FALSE); }
    void OnChangeBit1() override { Refresh(FALSE); }
    void OnAllParams() override { Refresh(FALSE); }
    void OnPreamp() override { Refresh(FALSE); }
    void OnRefreshAll() override { Refresh(FALSE); }

    ULONG index = 0;
    ULONG shown = 0;
    LONG value = 0;

    DECLARE_MESSAGE_MAP()
};

class CBtnPreSens : public CCtrlVolBase
{
    DECLARE_DYNAMIC(CBtnPreSens)
public:
    int PosToValue(int p) override { return p; }
    int ValueToPos(int v) override { return v; }
    void InitRange() override;
    int ReadValue() override;
    void SendValue() override;
    void OnValueChanged(UINT keys) override;
    double UnitsPerPixel(UINT keys) override;
    // The "Sens" context menu (ContextMenus.cpp).
    void OnRightClick() override;

    DECLARE_MESSAGE_MAP()
};

class CCtrlLevelBase : public CCtrlVolBase
{
    DECLARE_DYNAMIC(CCtrlLevelBase)
    DECLARE_MESSAGE_MAP()
};

class CBtnVol : public CCtrlLevelBase
{
    DECLARE_DYNAMIC(CBtnVol)
public:
    CBtnVol();

    int PosToValue(int p) override;
    int ValueToPos(int v) override;
    void InitRange() override;
    int ReadValue() override;
    void SendValue() override;
    void OnValueChanged(UINT keys) override;
    double UnitsPerPixel(UINT keys) override;
    void OnMouseMoveHook(UINT keys, POINT point) override;
    // The "Vol" context menu: a preset for this knob or for all three (ContextMenus.cpp).
    void OnRightClick() override;
    // Preset gain for this knob: nothing when the knob holds it already.
    void ApplyPreset(LONG gain);

    // Writes the tip text of the stored gain under the knob into the unit's value-tip block and
    // fires EV_VALUE_TIP.
    void ShowTip();

    DECLARE_MESSAGE_MAP()
};
