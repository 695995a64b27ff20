// The compressor knobs: the device value is the position; every change is sent with the kind's
// command, shown as the kind's label in the value tip and announced with EV_COMP.
#include "DrvProp3/CompKnobs.h"
#include "DrvProp3/CompLabels.h"
#include "DrvProp3/TipBlock.h"

IMPLEMENT_DYNAMIC(CCtrlCompBase, CVrBmpH)
BEGIN_MESSAGE_MAP(CCtrlCompBase, CVrBmpH)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CBarCompBase, CCtrlCompBase)
BEGIN_MESSAGE_MAP(CBarCompBase, CCtrlCompBase)
END_MESSAGE_MAP()

CBarCompBase::CBarCompBase()
{
    // The unit's parameter events (all params, compressor, refresh all) go to unitMask, and the
    // stage's unit-bound event to stageMask; each of these ends in Refresh.
    unitMask = EventBit(EV_ALL_PARAMS) | EventBit(EV_COMP) | EventBit(EV_REFRESH_ALL);
    stageMask = EventBit(EV_UNIT_BOUND);
}

BOOL CBarCompBase::CreateKnob(CWnd* parent, POINT at, CRsVr* images, UINT id, ULONG channel,
                              UnitRecord* record)
{
    // index is set before BindUnit and IsIndexValid so that both see this strip's channel. shown
    // starts as the window's visibility, and Refresh later toggles the window only when validity
    // changes.
    index = channel;
    BindUnit(record);
    shown = IsIndexValid() ? 1 : 0;
    return CreateAt(parent, at, images, id, shown);
}

void CBarCompBase::InitRange()
{
    // The range runs from 0 to MaxValue with one step per device value; for the ratio knob that is
    // 0 to 8 in 8 steps. OnCreated overwrites this position with the value it reads.
    limitA = 0;
    limitB = MaxValue();
    steps = MaxValue();
    position = MaxValue();
}

int CBarCompBase::ReadValue()
{
    // Field() is a pointer to the kind's member of ChannelParams; for a gate knob on channel 1
    // this reads channels[1].gate. Without a unit, or for an index outside the two channels, the
    // value is 0.
    if (unit == nullptr || index >= 2) {
        return 0;
    }
    return static_cast<int>(unit->state.channels[index].*Field());
}

void CBarCompBase::SendValue()
{
    if (unit == nullptr) {
        return;
    }
    // The copy holds two channels and is written only for those, while the command goes to the
    // device with the index in either case.
    if (index < 2) {
        unit->state.channels[index].*Field() = static_cast<uint32_t>(value);
    }
    UnitParam(unit->devicePath, Command(), index, static_cast<ULONG>(value));
}

void CBarCompBase::SendAndShow()
{
    // The value is sent first, then the AfterSend hook runs, and the tip comes last, so the tip
    // shows the label of the position just sent.
    SendValue();
    AfterSend();
    ShowTip();
}

void CBarCompBase::ShowTip()
{
    // The label comes from position; for a threshold knob at 10 it is DbLabel(30), which is
    // "-40.0".
    PostValueTip(unit, m_hWnd, placement, GetLabel());
}

void CBarCompBase::OnValueChanged(UINT keys)
{
    (void)keys;
    // The position is the device value here, so it is copied without PosToValue.
    value = position;
    SendAndShow();
    // A failed request is dropped; the copy holds the value and every compressor view redraws.
    if (unit != nullptr) {
        FireEvent(unit->eventLists, EV_COMP);
    }
}

double CBarCompBase::UnitsPerPixel(UINT keys)
{
    // With Shift a full travel covers a quarter of the steps, otherwise two thirds. With 8 steps
    // over 100 pixels that is 0.02 or about 0.053 units per pixel, so 50 or about 19 pixels per
    // step.
    double travel = display->GetTravel();
    if (keys & MK_SHIFT) {
        return steps / (4.0 * travel);
    }
    return 2.0 * steps / (3.0 * travel);
}

void CBarCompBase::OnMouseMoveHook(UINT keys, POINT point)
{
    (void)keys;
    (void)point;
    // The tip is reposted on every move, so it follows the knob during a drag.
    ShowTip();
}

void CBarCompBase::Enable()
{
    EnableWindow(TRUE);
    Invalidate(TRUE);
}

void CBarCompBase::Disable()
{
    EnableWindow(FALSE);
    // The drag ends before the repaint, so a disabled knob holds no drag.
    EndDrag();
    Invalidate(TRUE);
}

void CBarCompBase::OnCreated()
{
    // The range comes first because Clamp and the frame depend on its limits. The value read then
    // sets the position and frame, and the AfterSend hook runs as if the value had been sent.
    InitRange();
    value = ReadValue();
    position = Clamp(ValueToPos(value));
    SetFrame(FrameOf(position));
    CallAfterSend();
    Enable();
}

void CBarCompBase::Refresh(BOOL force)
{
    // Visibility follows IsIndexValid, but ShowWindow is called only when validity changes.
    ULONG valid = IsIndexValid() ? 1 : 0;
    if (m_hWnd != nullptr) {
        if (valid != shown) {
            shown = valid;
            ShowWindow(valid ? SW_SHOW : SW_HIDE);
        }
        EnableWindow(TRUE);
    }
    LONG v = ReadValue();
    // An unchanged value is skipped unless force is set; OnDragEnded passes TRUE to resync the
    // knob after a drag.
    if (v == value && !force) {
        return;
    }
    value = v;
    // During a drag only value follows the device, so the knob does not jump under the mouse.
    if (!dragging) {
        position = Clamp(ValueToPos(v));
        SetFrame(FrameOf(position));
    }
    OnRefreshed();
}

void CBarCompBase::OnUnitBound()
{
    RebindToCurrentUnit();
    // A drag belongs to the unit it started on: its later moves must not reach this one.
    EndDrag();
    Refresh(FALSE);
}

// The six kinds: range, field, command and label.
#define COMP_KIND_BODY(name, max, field, command, label)                                                     \
    const char* name::GetLabel()                                                                             \
    {                                                                                                        \
        return label;                                                                                        \
    }                                                                                                        \
    int name::MaxValue() const                                                                               \
    {                                                                                                        \
        return max;                                                                                          \
    }                                                                                                        \
    uint32_t ChannelParams::*name::Field() const                                                             \
    {                                                                                                        \
        return &ChannelParams::field;                                                                        \
    }                                                                                                        \
    ULONG name::Command() const                                                                              \
    {                                                                                                        \
        return command;                                                                                      \
    }

// The threshold and gain labels start at row 20 (-50 dB), and their maxima reach row 70 (0 dB) and
// row 94 (+24 dB). Gate position 0 reads "-INF ". Each maximum is the last index of its label
// table.
COMP_KIND_BODY(CBarCompGate, 50, gate, PARAM_SET_GATE, DbLabel(position))
COMP_KIND_BODY(CBarCompAtk, 25, attack, PARAM_SET_ATTACK, AttackLabel(position))
COMP_KIND_BODY(CBarCompRel, 45, release, PARAM_SET_RELEASE, ReleaseLabel(position))
COMP_KIND_BODY(CBarCompThres, 50, threshold, PARAM_SET_THRESHOLD, DbLabel(position + 20))
COMP_KIND_BODY(CBarCompRatio, 8, ratio, PARAM_SET_RATIO, RatioLabel(position))
COMP_KIND_BODY(CBarCompGain, 74, compGain, PARAM_SET_COMP_GAIN, DbLabel(position + 20))
#undef COMP_KIND_BODY
