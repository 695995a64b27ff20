// A channel's pre-amp sensitivity knob: position, value and device value are one number 0..108.
#include "DrvProp3/VolumeKnobs.h"

IMPLEMENT_DYNAMIC(CBtnPreSens, CCtrlVolBase)
BEGIN_MESSAGE_MAP(CBtnPreSens, CCtrlVolBase)
END_MESSAGE_MAP()

constexpr int kSensMax = 108;

void CBtnPreSens::InitRange()
{
    limitA = 0;
    limitB = kSensMax;
    steps = kSensMax;
    position = kSensMax;
}

int CBtnPreSens::ReadValue()
{
    if (unit == nullptr || index >= 2) {
        return 0;
    }
    return static_cast<int>(unit->state.channels[index].sens);
}

void CBtnPreSens::SendValue()
{
    if (unit == nullptr) {
        return;
    }
    // The copy keeps the value whether or not the request got through.
    UnitSetSens(unit, index, static_cast<ULONG>(value));
    FireEvent(unit->eventLists, EV_PREAMP);
}

void CBtnPreSens::OnValueChanged(UINT keys)
{
    (void)keys;
    value = position;
    SendValue();
}

double CBtnPreSens::UnitsPerPixel(UINT keys)
{
    // With Shift: fine steps against the direction of the drag.
    if (keys & MK_SHIFT) {
        return -0.2;
    }
    return static_cast<double>(steps) / static_cast<double>(display->GetTravel());
}
