// The panel shown while no unit is current: background PNG 282 with "The device could not be
// found." centred in its box. It keeps no unit and refuses one, so the stage replaces it.
#pragma once

#include "DrvProp3/DisplayObjects.h"
#include "DrvProp3/WindowLayer.h"

class CCplPnlNoDev : public CCplPnlWnd
{
    DECLARE_DYNCREATE(CCplPnlNoDev)
public:
    UINT GetBackgroundId() override { return 282; }
    BOOL CreateControls() override;
    void DestroyControls() override;
    void DrawOverlay(HDC dc) override;
    void OnDestroying() override;
    void AttachUnit(UnitRecord* record) override { unit = record; }
    // Null: keeps null and stays (1); a unit: 0, the stage builds a mixer panel.
    BOOL SetDevice(UnitRecord* record) override;

    // The message's box in panel pixels.
    static constexpr RECT kTextRect = {71, 166, 509, 234};

    CDispFontText message;
    UnitRecord* unit = nullptr;
    DECLARE_MESSAGE_MAP()
};
