// The value model shared by the sensitivity and volume knobs: creation, refresh from the
// unit's copy and rebinding.
#include "DrvProp3/VolumeKnobs.h"

IMPLEMENT_DYNAMIC(CCtrlVolBase, CVrBmpH)
BEGIN_MESSAGE_MAP(CCtrlVolBase, CVrBmpH)
END_MESSAGE_MAP()

CCtrlVolBase::CCtrlVolBase()
{
    unitMask = EventBit(EV_ALL_PARAMS) | EventBit(EV_REFRESH_ALL);
    stageMask = EventBit(EV_UNIT_BOUND);
}

BOOL CCtrlVolBase::CreateKnob(CWnd* parent, POINT at, CRsVr* images, UINT id, ULONG knobIndex,
                              ULONG extraEvents, UnitRecord* record)
{
    index = knobIndex;
    unitMask |= extraEvents;
    BindUnit(record);
    shown = IsIndexValid() ? 1 : 0;
    return CreateAt(parent, at, images, id, shown);
}

void CCtrlVolBase::OnCreated()
{
    InitRange();
    value = ReadValue();
    position = Clamp(ValueToPos(value));
    SetFrame(FrameOf(position));
}

void CCtrlVolBase::Refresh(BOOL force)
{
    ULONG valid = IsIndexValid() ? 1 : 0;
    if (valid != shown && m_hWnd != nullptr) {
        shown = valid;
        ShowWindow(valid ? SW_SHOW : SW_HIDE);
    }
    LONG v = ReadValue();
    if (v == value && !force) {
        return;
    }
    value = v;
    // During a drag the knob keeps the user's position; the release snaps it to the value.
    if (!dragging) {
        position = Clamp(ValueToPos(v));
        SetFrame(FrameOf(position));
    }
    OnRefreshed();
}

void CCtrlVolBase::OnUnitBound()
{
    RebindToCurrentUnit();
    // A drag belongs to the unit it started on: its later moves must not reach this one.
    EndDrag();
    Refresh(FALSE);
}
