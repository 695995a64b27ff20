// Display objects: what a window draws into its device context without being a window of its
// own. CDisp (rectangle and owner), the text display CDispFontText with FillAndDraw, and the
// sprite-cell status displays' creation and drawing.
#pragma once

#include "DrvProp3/EventList.h"
#include "DrvProp3/ImageObjects.h"
#include "DrvProp3/UnitRecord.h"

#include <afxwin.h>
#include <objbase.h>
#include <gdiplus.h>

class CDisp
{
public:
    virtual ~CDisp() = default;
    virtual BOOL Create() { return TRUE; }
    virtual void Release() {}

    RECT rect = {0, 0, 0, 0};
    CWnd* owner = nullptr;
};

class CDispFontText : public CDisp
{
public:
    ~CDispFontText() override { Release(); }
    // name null: "Microsoft Sans Serif"; size in points (a negative size counts as its absolute
    // value); style 0 regular; flags as DrawText's DT_* flags.
    BOOL Init(LPCWSTR name, int size, int style, COLORREF textColour, COLORREF backColour, UINT flags);
    void Release() override;

    Gdiplus::Font* font = nullptr;
    Gdiplus::SolidBrush* textBrush = nullptr;
    Gdiplus::SolidBrush* backBrush = nullptr;
    Gdiplus::StringFormat* format = nullptr;
    HFONT gdiFont = nullptr;
    CString text;
};

// Fills r with the background colour and draws text in it with the display's font and format.
void FillAndDraw(CDispFontText* display, HDC dc, LPCWSTR text, const RECT& r);

// The opaque GDI+ colour of a COLORREF (0x00BBGGRR).
Gdiplus::Color ColourOf(COLORREF colour);

// The sprite-cell status displays.
class CDispStat : public CDisp
{
public:
    virtual int QueryState() { return 0; }
    virtual BOOL IsDrawable(HDC dc)
    {
        (void)dc;
        return TRUE;
    }
    virtual void StatusHook() {}

    CBmpClip* clip = nullptr;
    int frame = 0;
};

class CDispStatEv : public CDispStat, public CEvEntry, public CCplDef
{
public:
    const UnitPathEntry* unitPaths = nullptr;
};

// Binds the display to unit, places it at point with the clip's cell size and takes its first
// frame from QueryState. False (after Release) when Create fails.
BOOL CreateStatusDisplay(CDispStatEv* display, UnitRecord* unit, const UnitPathEntry* paths, CWnd* parent,
                         POINT point, CBmpClip* clip);
// Draws the display's frame: cell (frame / rows, frame % rows) with per-pixel alpha.
void DrawStatusCell(CDispStat* display, HDC dc);
