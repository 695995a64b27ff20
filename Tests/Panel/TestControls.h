// Small controls over the panel's frameworks, with what a test needs to see: a value control
// that records its hooks, a sensitivity knob of one channel bound to a unit, and a switch of one
// channel's low cut bound to a unit.
#pragma once

#include "DrvProp3/LedButton.h"
#include "DrvProp3/ValueControl.h"

#include <vector>

namespace PanelTest {

class TestKnob : public CVrBmpH
{
public:
    void OnCreated() override { ++created; }
    void OnDestroyed() override { ++destroyed; }
    void OnValueChanged(UINT keys) override { changes.push_back(keys); }
    int DragMode() override { return dragMode; }
    double UnitsPerPixel(UINT keys) override
    {
        return perPixel != 0 ? perPixel : CVrBmpH::UnitsPerPixel(keys);
    }
    void OnRightClick() override { ++rightClicks; }
    void Draw(HDC dc) override
    {
        ++paints;
        CVrBmpH::Draw(dc);
    }

    int created = 0;
    int destroyed = 0;
    int rightClicks = 0;
    int paints = 0;
    int dragMode = 1;
    double perPixel = 0;
    std::vector<UINT> changes;
};

// The sensitivity of channel 0 of the unit it is bound to: sends every change, follows the
// unit's EV_PREAMP and EV_ALL_PARAMS, and snaps to the stored value when a drag ends.
class SensKnob : public TestKnob, public CEvEntry, public CCplDef
{
public:
    SensKnob()
    {
        unitMask = EventBit(EV_PREAMP) | EventBit(EV_ALL_PARAMS);
        stageMask = EventBit(EV_UNIT_BOUND);
    }
    void OnCreated() override
    {
        limitA = 0;
        limitB = 108;
        steps = 108;
        value = unit != nullptr ? static_cast<int>(unit->state.channels[0].sens) : 108;
        position = Clamp(value);
        SetFrame(FrameOf(position));
    }
    void OnDestroyed() override { LeaveAll(); }
    void OnValueChanged(UINT keys) override
    {
        TestKnob::OnValueChanged(keys);
        value = position;
        if (unit != nullptr) {
            UnitSetSens(unit, 0, static_cast<ULONG>(value));
            FireEvent(unit->eventLists, EV_PREAMP);
        }
    }
    void OnDragEnded() override { Refresh(true); }
    void OnPreamp() override { Refresh(false); }
    void OnAllParams() override { Refresh(false); }
    void OnUnitBound() override
    {
        RebindToCurrentUnit();
        Refresh(false);
    }
    void Refresh(bool force)
    {
        int v = unit != nullptr ? static_cast<int>(unit->state.channels[0].sens) : 0;
        ++refreshes;
        if (v == value && !force) {
            return;
        }
        value = v;
        if (!dragging) {
            position = Clamp(value);
            SetFrame(FrameOf(position));
        }
    }

    int value = 0;
    int refreshes = 0;
};

// The low cut of channel 0 as a switch.
class LoCutSwitch : public CBtnLEDBase
{
public:
    ULONG GetValue() override { return unit != nullptr ? unit->state.channels[0].loCut : 0; }
    void SendState(BOOL on) override
    {
        sent.push_back(on);
        if (unit != nullptr) {
            unit->state.channels[0].loCut = on ? 1 : 0;
            UnitParam(unit->devicePath, PARAM_SET_LO_CUT, 0, on ? 1 : 0);
        }
    }
    void OnRightClick() override { ++rightClicks; }
    BOOL IsDisabledNow() override { return drawDisabled; }
    void DrawItem(LPDRAWITEMSTRUCT item) override
    {
        ++paints;
        lastFrame = GetFrameIndex((item->itemState & ODS_SELECTED) != 0);
        CBtnLEDBase::DrawItem(item);
    }

    std::vector<BOOL> sent;
    int rightClicks = 0;
    int paints = 0;
    int lastFrame = -1;
    BOOL drawDisabled = FALSE;
};

} // namespace PanelTest
