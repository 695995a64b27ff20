// The mixer panel's LED switches: LO-CUT, PHASE and COMP of a channel (CBtnPreLED and below),
// the pre-amp LINK and AUTO-SENS, which starts the device's automatic sensitivity and blinks
// while it runs.
#pragma once

#include "DrvProp3/LedButton.h"

class CBtnPreLED : public CBtnLEDBase
{
    DECLARE_DYNAMIC(CBtnPreLED)
public:
    virtual void SetIndex(ULONG channel);
    BOOL CanOperate() override { return index < 3; }
    BOOL WantsVisible() override { return index < 3; }

    // The panel's creation: index, binding to unit, the shown flag, the button. False when the
    // button fails.
    BOOL CreateSwitch(CWnd* parentWindow, POINT at, CBmpClip* buttonClip, UINT id, ULONG channel,
                      UnitRecord* record);

    ULONG index = 0;

    DECLARE_MESSAGE_MAP()
};

class CBtnPreComp : public CBtnPreLED
{
    DECLARE_DYNAMIC(CBtnPreComp)
public:
    CBtnPreComp();
    ULONG GetValue() override;
    void SendState(BOOL newLit) override;
    void OnComp() override { RefreshState(); }
    // The "Comp" context menu (ContextMenus.cpp).
    void OnRightClick() override;

    DECLARE_MESSAGE_MAP()
};

class CBtnPreAmpBase : public CBtnPreLED
{
    DECLARE_DYNAMIC(CBtnPreAmpBase)
public:
    CBtnPreAmpBase();
    void OnPreamp() override { RefreshState(); }

    DECLARE_MESSAGE_MAP()
};

class CBtnPrePhase : public CBtnPreAmpBase
{
    DECLARE_DYNAMIC(CBtnPrePhase)
public:
    ULONG GetValue() override;
    void SendState(BOOL newLit) override;
    void OnRightClick() override;

    DECLARE_MESSAGE_MAP()
};

class CBtnPreLoCut : public CBtnPreAmpBase
{
    DECLARE_DYNAMIC(CBtnPreLoCut)
public:
    ULONG GetValue() override;
    void SendState(BOOL newLit) override;
    void OnRightClick() override;

    DECLARE_MESSAGE_MAP()
};

class CBtnPreLink : public CBtnLEDBase
{
    DECLARE_DYNAMIC(CBtnPreLink)
public:
    CBtnPreLink();
    ULONG GetValue() override;
    void SendState(BOOL newLit) override;
    void OnComp() override { RefreshState(); }

    // Creation as for the channel switches; the panel names pair 0.
    BOOL CreateSwitch(CWnd* parentWindow, POINT at, CBmpClip* buttonClip, UINT id, UnitRecord* record);

    ULONG index = 0;

    DECLARE_MESSAGE_MAP()
};

class CBtnASens : public CBtnLEDBase
{
    DECLARE_DYNAMIC(CBtnASens)
public:
    static constexpr int kTickMs = 30;
    static constexpr int kBlinkMs = 500;

    CBtnASens();
    // Follows autoSensState: 0 dark, 1 lit, 2 blinking (lit on odd blink counts), else dark.
    BOOL IsLit() override;
    // A click always lights the button and starts the setting, even while it runs.
    void OnClick() override;
    void SendState(BOOL newLit) override;
    void OnTick() override;

    BOOL CreateSwitch(CWnd* parentWindow, POINT at, CBmpClip* buttonClip, UINT id, UnitRecord* record);

    int tickMs = 0;
    ULONG blinkCount = 0;

    DECLARE_MESSAGE_MAP()
};
