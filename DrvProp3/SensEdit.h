// The sensitivity edit box next to a channel's sensitivity knob: shows the sensitivity in dB
// (" 0.0" to "54.0"), becomes writable on a double click, takes digits, '.' and backspace, and
// commits on Enter or when it loses the focus.
#pragma once

#include "DrvProp3/DisplayObjects.h"
#include "DrvProp3/EventList.h"
#include "DrvProp3/UnitRecord.h"

#include <afxwin.h>

// The text of a sensitivity value 0..108 (v / 2 dB, four characters), "???" from 109 on.
const char* SensText(ULONG value);

class CuEdit : public CEdit
{
    DECLARE_DYNAMIC(CuEdit)
    DECLARE_MESSAGE_MAP()
};

class CValEdit : public CuEdit
{
    DECLARE_DYNAMIC(CValEdit)
    DECLARE_MESSAGE_MAP()
};

class CValPreSens : public CValEdit, public CEvEntry, public CCplDef
{
    DECLARE_DYNAMIC(CValPreSens)
public:
    static constexpr COLORREF kTextColour = 0xCCCC00;
    static constexpr int kMaxChars = 4;

    CValPreSens();

    virtual BOOL CreateChild(UINT id, const RECT& r, CWnd* parentWindow, BOOL visible);
    virtual BOOL IsCreated() { return m_hWnd != nullptr; }
    virtual UINT GetId();
    virtual void Enable();
    virtual void Disable();
    virtual LPCWSTR GetWindowName() { return L"ValueEditDisp"; }
    virtual BOOL IsIndexValid() { return channel < 3; }
    // Sets the window's text to the channel's sensitivity when it differs; true when it changed.
    virtual BOOL UpdateText();

    // The strip's creation: channel, binding to unit, a read-only, centred child of at most four
    // characters in rect, then UpdateText. False (after DestroyBox) when any part fails.
    BOOL CreateBox(CWnd* parentWindow, const RECT& r, UINT id, ULONG boxChannel, UnitRecord* record);
    // Deletes the brush, releases the text display, destroys the window, leaves the event lists.
    void DestroyBox();
    // Reads the text as dB (the decimal number at its start; a character that cannot be typed
    // refuses the text); 0.0..54.0 is stored and sent as trunc(2 x dB). Then read-only again,
    // focus to the parent and EV_PREAMP in every case.
    void Commit();
    // Shows or hides to match IsIndexValid, updates the text and redraws when it changed.
    void RefreshBox();

    void OnUnitBound() override;
    void OnAllParams() override { RefreshBox(); }
    void OnPreamp() override { RefreshBox(); }
    void OnRefreshAll() override { RefreshBox(); }

    ULONG shown = 0;
    CDispFontText textDisplay;
    HFONT font = nullptr;
    HBRUSH background = nullptr;
    RECT area = {0, 0, 0, 0};
    ULONG channel = 0;
    RECT placement = {0, 0, 0, 0};
    BOOL destroying = FALSE;

    void OnLButtonDblClk(UINT keys, CPoint point);
    void OnLButtonDown(UINT keys, CPoint point);
    void OnKeyDown(UINT key, UINT repeat, UINT flags);
    void OnChar(UINT key, UINT repeat, UINT flags);
    void OnKillFocus(CWnd* next);
    void OnChanged();
    HBRUSH CtlColor(CDC* dc, UINT control);

    DECLARE_MESSAGE_MAP()
};
