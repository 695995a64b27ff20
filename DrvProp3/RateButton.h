// The sample-rate button: a bitmap button whose click opens a popup of the rates the unit can
// take now, the current one checked, and sets the chosen rate.
#pragma once

#include "DrvProp3/LedButton.h"
#include "DrvProp3/UnitRecord.h"

// A bitmap button whose click opens a popup menu.
class CBtnMenu : public CBtnBmp
{
    DECLARE_DYNAMIC(CBtnMenu)
    DECLARE_MESSAGE_MAP()
};

class CBtnFreq : public CBtnMenu, public CEvEntry, public CCplDef
{
    DECLARE_DYNAMIC(CBtnFreq)
public:
    static constexpr int kRates = 4;
    static const LONG kRateList[kRates];

    CBtnFreq();

    // Drawn only as normal or pressed: the lit state stays as it is, never disabled.
    BOOL IsLit() override { return lit; }
    BOOL IsDisabledNow() override { return FALSE; }
    void DetachEvents() override { LeaveAll(); }
    void OnClick() override;
    // Rebinds to the current unit without redrawing.
    void OnUnitBound() override { RebindToCurrentUnit(); }

    BOOL CreateRateButton(CWnd* parentWindow, POINT at, CBmpClip* buttonClip, UINT id, UnitRecord* record,
                          const UnitPathEntry* paths);

    const UnitPathEntry* unitPaths = nullptr;

    DECLARE_MESSAGE_MAP()
};
