// The knobs' side of the value tip: the text and its anchor go into the unit's value-tip block,
// and EV_VALUE_TIP tells the tip window to show them.
#pragma once

#include "DrvProp3/UnitRecord.h"
#include "DrvProp3/ValueControl.h"

// Writes text (cut to nine characters), the point centred under the control at placement (the
// panel's client coordinates) and the control's top-level window, then fires EV_VALUE_TIP.
void PostValueTip(UnitRecord* unit, HWND control, const Placement& placement, const char* text);
