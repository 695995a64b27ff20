// Text displays over GDI+ and the drawing of sprite-cell status displays.
#include "DrvProp3/DisplayObjects.h"

Gdiplus::Color ColourOf(COLORREF colour)
{
    // Alpha 0xFF makes the colour opaque. Example: 0x00336699 gives R 0x99, G 0x66, B 0x33.
    return Gdiplus::Color(0xFF, GetRValue(colour), GetGValue(colour), GetBValue(colour));
}

void CDispFontText::Release()
{
    // Every pointer is nulled, so Release after a failed Init, and again from the destructor,
    // deletes nothing twice.
    if (gdiFont != nullptr) {
        DeleteObject(gdiFont);
        gdiFont = nullptr;
    }
    delete font;
    font = nullptr;
    delete textBrush;
    textBrush = nullptr;
    delete backBrush;
    backBrush = nullptr;
    delete format;
    format = nullptr;
}

BOOL CDispFontText::Init(LPCWSTR name, int size, int style, COLORREF textColour, COLORREF backColour,
                         UINT flags)
{
    // Each object is deleted before it is replaced, so Init may be called again on the same
    // display.
    delete font;
    font = nullptr;
    {
        Gdiplus::FontFamily family(name != nullptr ? name : L"Microsoft Sans Serif");
        // Example: size -12 and size 12 both give a 12-point font.
        font = new Gdiplus::Font(&family, static_cast<Gdiplus::REAL>(size < 0 ? -size : size), style,
                                 Gdiplus::UnitPoint);
    }
    delete textBrush;
    textBrush = new Gdiplus::SolidBrush(ColourOf(textColour));
    delete backBrush;
    backBrush = new Gdiplus::SolidBrush(ColourOf(backColour));

    delete format;
    format = new Gdiplus::StringFormat(0, LANG_NEUTRAL);
    // Later tests override earlier ones: DT_CENTER | DT_RIGHT ends far-aligned, and DT_VCENTER |
    // DT_BOTTOM ends at the bottom.
    if (flags & DT_CENTER) {
        format->SetAlignment(Gdiplus::StringAlignmentCenter);
    }
    if (flags & DT_RIGHT) {
        format->SetAlignment(Gdiplus::StringAlignmentFar);
    }
    if (flags & DT_VCENTER) {
        format->SetLineAlignment(Gdiplus::StringAlignmentCenter);
    }
    if (flags & DT_BOTTOM) {
        format->SetLineAlignment(Gdiplus::StringAlignmentFar);
    }
    // Of the ellipsis flags, DT_END_ELLIPSIS wins over DT_PATH_ELLIPSIS, which wins over
    // DT_WORD_ELLIPSIS.
    if (flags & DT_WORD_ELLIPSIS) {
        format->SetTrimming(Gdiplus::StringTrimmingEllipsisWord);
    }
    if (flags & DT_PATH_ELLIPSIS) {
        format->SetTrimming(Gdiplus::StringTrimmingEllipsisPath);
    }
    if (flags & DT_END_ELLIPSIS) {
        format->SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);
    }
    // Only DT_SINGLELINE and DT_NOCLIP become format flags; DT_* flags not tested here are
    // ignored.
    INT formatFlags = 0;
    if (flags & DT_SINGLELINE) {
        formatFlags |= Gdiplus::StringFormatFlagsNoWrap;
    }
    if (flags & DT_NOCLIP) {
        formatFlags |= Gdiplus::StringFormatFlagsNoClip;
    }
    format->SetFormatFlags(formatFlags);

    // The GDI font of the same face and size, for windows that draw their text themselves.
    if (gdiFont != nullptr) {
        DeleteObject(gdiFont);
        gdiFont = nullptr;
    }
    // A screen DC gives the Graphics that GetLogFontW needs to turn the GDI+ font into a LOGFONT.
    HDC screen = GetDC(nullptr);
    if (screen != nullptr) {
        Gdiplus::Graphics* graphics = new Gdiplus::Graphics(screen);
        LOGFONTW logFont = {};
        // The font's own status is checked first, because a face that cannot be found leaves a
        // font that cannot be converted.
        if (font->GetLastStatus() == Gdiplus::Ok && font->GetLogFontW(graphics, &logFont) == Gdiplus::Ok) {
            gdiFont = CreateFontIndirectW(&logFont);
        }
        delete graphics;
        ReleaseDC(nullptr, screen);
    }
    // On any failure every object is released, so a failed display holds only null pointers.
    if (gdiFont == nullptr || textBrush->GetLastStatus() != Gdiplus::Ok ||
        backBrush->GetLastStatus() != Gdiplus::Ok || format->GetLastStatus() != Gdiplus::Ok) {
        Release();
        return FALSE;
    }
    return TRUE;
}

void FillAndDraw(CDispFontText* display, HDC dc, LPCWSTR text, const RECT& r)
{
    if (dc == nullptr) {
        return;
    }
    // The whole rectangle is painted with the background brush before the text, so earlier text in
    // it is covered.
    Gdiplus::Graphics graphics(dc);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    graphics.FillRectangle(display->backBrush, static_cast<INT>(r.left), static_cast<INT>(r.top),
                           static_cast<INT>(r.right - r.left), static_cast<INT>(r.bottom - r.top));
    Gdiplus::RectF layout(static_cast<Gdiplus::REAL>(r.left), static_cast<Gdiplus::REAL>(r.top),
                          static_cast<Gdiplus::REAL>(r.right - r.left),
                          static_cast<Gdiplus::REAL>(r.bottom - r.top));
    // A length of -1 draws up to the string's terminating null.
    graphics.DrawString(text, -1, display->font, layout, display->format, display->textBrush);
}

BOOL CreateStatusDisplay(CDispStatEv* display, UnitRecord* unit, const UnitPathEntry* paths, CWnd* parent,
                         POINT point, CBmpClip* clip)
{
    // The fields are set before Create so that Create can use them.
    display->unitPaths = paths;
    display->BindUnit(unit);
    display->clip = clip;
    // Example: point (10, 20) with a 32 x 16 cell gives {10, 20, 42, 36}.
    display->rect = {point.x, point.y, point.x + clip->cellSize.cx, point.y + clip->cellSize.cy};
    display->owner = parent;
    if (!display->Create()) {
        display->Release();
        return FALSE;
    }
    // The first frame comes from QueryState only after Create has succeeded.
    display->frame = display->QueryState();
    return TRUE;
}

void DrawStatusCell(CDispStat* display, HDC dc)
{
    CBmpClip* clip = display->clip;
    // rows 0 returns early, before it could be used as a divisor.
    if (clip == nullptr || clip->rows == 0 || !display->IsDrawable(dc)) {
        return;
    }
    int f = display->frame;
    // Example: frame 7 with 3 rows draws cell (2, 1).
    POINT source = clip->CellOrigin(f / clip->rows, f % clip->rows);
    DrawImageCell(*clip, dc, display->rect.left, display->rect.top, clip->cellSize.cx, clip->cellSize.cy,
                  source.x, source.y, SRCCOPY, true);
}
