// The value tip: a small window under the control being used that shows the text the control
// put into its unit's value-tip block, and hides itself one second after the last update.
#pragma once

#include "DrvProp3/DisplayObjects.h"
#include "DrvProp3/WindowLayer.h"

class CValTip : public CuView, public CEvEntry, public CCplDef
{
    DECLARE_DYNAMIC(CValTip)
public:
    static constexpr int kWidth = 44;
    static constexpr int kHeight = 14;

    CValTip();

    LPCWSTR GetWindowName() override { return L"VAL_TIP_WND"; }
    // Creates the hidden tip window in parent and its text display; false when either fails.
    BOOL CreateTip(CWnd* parent, UINT id);
    virtual void TearDown();
    virtual void DrawTip(HDC dc);

    void OnValueTip() override { ShowBlock(); }
    void OnAllParams() override { ShowBlock(); }
    void OnUnitBound() override;
    void OnTick() override;

    CString text;
    CDispFontText textDisplay;
    ULONG shown = 0;
    POINT lastPosition = {LONG(0x80000000), LONG(0x80000000)};
    SIZE tipSize = {kWidth, kHeight};
    LONG hideTimer = 0;

    void OnPaint();
    void OnDestroy();

private:
    void ShowBlock();
    void Hide();
    bool OwnsBlock() const;

    DECLARE_MESSAGE_MAP()
};
