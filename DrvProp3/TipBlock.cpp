// Filling the unit's value-tip block for a knob.
#include "DrvProp3/TipBlock.h"

#include <string.h>

void PostValueTip(UnitRecord* unit, HWND control, const Placement& placement, const char* text)
{
    if (unit == nullptr) {
        return;
    }
    ValueTipBlock& tip = unit->valueTip;
    // The text is zeroed and then copied to at most nine characters, so the tenth byte stays NUL.
    memset(tip.text, 0, sizeof(tip.text));
    strncpy(tip.text, text, sizeof(tip.text) - 1);
    // For a placement of 100, 50, 40, 20, the tip point is 120, 70.
    tip.x = placement.x + placement.width / 2;
    tip.y = placement.y + placement.height;
    tip.owner = control != nullptr ? ::GetAncestor(control, GA_ROOT) : nullptr;
    FireEvent(unit->eventLists, EV_VALUE_TIP);
}
