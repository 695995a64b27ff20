// The compressor knobs of one input channel: CBarCompBase with the value model (position equals
// the device value), the send with EV_COMP and the label tip, and the six kinds.
#pragma once

#include "DrvProp3/EventList.h"
#include "DrvProp3/UnitRecord.h"
#include "DrvProp3/ValueControl.h"

class CCtrlCompBase : public CVrBmpH, public CEvEntry, public CCplDef
{
    DECLARE_DYNAMIC(CCtrlCompBase)
    DECLARE_MESSAGE_MAP()
};

class CBarCompBase : public CCtrlCompBase
{
    DECLARE_DYNAMIC(CBarCompBase)
public:
    CBarCompBase();

    virtual BOOL IsIndexValid() { return index < 3; }
    virtual void AfterSend() {}
    virtual int PosToValue(int p) { return p; }
    virtual int ValueToPos(int v) { return v; }
    virtual void InitRange();
    virtual int ReadValue();
    virtual void SendAndShow();
    virtual void SendValue();
    virtual void CallAfterSend() { AfterSend(); }
    virtual void OnRefreshed() {}
    virtual void Refresh(BOOL force);
    virtual const char* GetLabel() = 0;

    // Per kind: the maximum, the field of ChannelParams and the command.
    virtual int MaxValue() const = 0;
    virtual uint32_t ChannelParams::*Field() const = 0;
    virtual ULONG Command() const = 0;

    // The strip's creation: index, binding to unit, the shown flag, the window. False when the
    // window fails.
    BOOL CreateKnob(CWnd* parent, POINT at, CRsVr* images, UINT id, ULONG channel, UnitRecord* record);

    void Enable() override;
    void Disable() override;
    void OnValueChanged(UINT keys) override;
    double UnitsPerPixel(UINT keys) override;
    int DragMode() override { return 1; }
    void OnMouseMoveHook(UINT keys, POINT point) override;
    void OnCreated() override;
    void OnDragEnded() override { Refresh(TRUE); }
    void OnDestroyed() override { LeaveAll(); }

    void OnUnitBound() override;
    void OnAllParams() override { Refresh(FALSE); }
    void OnComp() override { Refresh(FALSE); }
    void OnRefreshAll() override { Refresh(FALSE); }

    // The label of the current position with the anchor under the knob into the unit's
    // value-tip block, then EV_VALUE_TIP.
    void ShowTip();

    ULONG index = 0;
    ULONG shown = 0;
    LONG value = 0;

    DECLARE_MESSAGE_MAP()
};

#define COMP_KIND(name)                                                                                      \
    class name : public CBarCompBase                                                                         \
    {                                                                                                        \
    public:                                                                                                  \
        const char* GetLabel() override;                                                                     \
        int MaxValue() const override;                                                                       \
        uint32_t ChannelParams::*Field() const override;                                                     \
        ULONG Command() const override;                                                                      \
    };
COMP_KIND(CBarCompGate)
COMP_KIND(CBarCompAtk)
COMP_KIND(CBarCompRel)
COMP_KIND(CBarCompThres)
COMP_KIND(CBarCompRatio)
COMP_KIND(CBarCompGain)
#undef COMP_KIND
