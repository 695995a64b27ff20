// The sensitivity box: its text table, creation and teardown, the filtered typing and the
// commit that stores and sends a typed sensitivity.
#include "DrvProp3/SensEdit.h"

#include <stdio.h>

IMPLEMENT_DYNAMIC(CuEdit, CEdit)
BEGIN_MESSAGE_MAP(CuEdit, CEdit)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CValEdit, CuEdit)
BEGIN_MESSAGE_MAP(CValEdit, CuEdit)
END_MESSAGE_MAP()

IMPLEMENT_DYNAMIC(CValPreSens, CValEdit)
BEGIN_MESSAGE_MAP(CValPreSens, CValEdit)
ON_WM_LBUTTONDBLCLK()
ON_WM_LBUTTONDOWN()
ON_WM_KEYDOWN()
ON_WM_CHAR()
ON_WM_KILLFOCUS()
ON_CONTROL_REFLECT(EN_CHANGE, OnChanged)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

namespace {

constexpr ULONG kSensMax = 108;

struct SensTexts
{
    char text[kSensMax + 1][5];

    SensTexts()
    {
        for (ULONG v = 0; v <= kSensMax; ++v) {
            snprintf(text[v], sizeof(text[v]), "%2lu.%c", static_cast<unsigned long>(v / 2),
                     (v & 1) ? '5' : '0');
        }
    }
};

// The box's text as dB. The box reads only what can be typed into it, digits and points, after
// the blanks that pad the shown value (" 9.5"); a text with anything else (a sign, an exponent,
// a hex prefix, a letter), which only a paste can put past the typing filter, is refused: false.
// Of the digits and points, the decimal number at the start is read ("7." is 7, "1.2.3" is 1.2);
// a text that does not begin with one (the empty text, "..5") reads as 0.0.
bool ReadDecibels(const char* text, double* db)
{
    while (*text == ' ') {
        ++text;
    }
    for (const char* c = text; *c != 0; ++c) {
        if (*c != '.' && (*c < '0' || *c > '9')) {
            return false;
        }
    }
    double value = 0.0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10.0 + (*text - '0');
    }
    if (*text == '.') {
        double scale = 1.0;
        for (++text; *text >= '0' && *text <= '9'; ++text) {
            scale /= 10.0;
            value += (*text - '0') * scale;
        }
    }
    *db = value;
    return true;
}

} // namespace

const char* SensText(ULONG value)
{
    static const SensTexts texts;
    return value <= kSensMax ? texts.text[value] : "???";
}

CValPreSens::CValPreSens()
{
    unitMask = EventBit(EV_ALL_PARAMS) | EventBit(EV_PREAMP) | EventBit(EV_REFRESH_ALL);
    stageMask = EventBit(EV_UNIT_BOUND);
}

BOOL CValPreSens::CreateChild(UINT id, const RECT& r, CWnd* parentWindow, BOOL visible)
{
    if (m_hWnd != nullptr || parentWindow == nullptr) {
        return FALSE;
    }
    DWORD style = WS_CHILD | ES_READONLY | ES_CENTER | ES_AUTOHSCROLL | (visible ? WS_VISIBLE : 0);
    return Create(L"EDIT", L"", style, r, parentWindow, id);
}

UINT CValPreSens::GetId()
{
    return m_hWnd != nullptr ? static_cast<UINT>(::GetWindowLongW(m_hWnd, GWL_ID)) : 0;
}

void CValPreSens::Enable()
{
    EnableWindow(TRUE);
    Invalidate(TRUE);
}

void CValPreSens::Disable()
{
    EnableWindow(FALSE);
    Invalidate(TRUE);
}

BOOL CValPreSens::CreateBox(CWnd* parentWindow, const RECT& r, UINT id, ULONG boxChannel, UnitRecord* record)
{
    channel = boxChannel;
    placement = r;
    area = {0, 0, r.right - r.left, r.bottom - r.top};
    BindUnit(record);
    shown = IsIndexValid() ? 1 : 0;
    textDisplay.owner = this;
    textDisplay.rect = area;
    background = ::CreateSolidBrush(RGB(0, 0, 0));
    if (background == nullptr || !textDisplay.Init(nullptr, 8, 0, kTextColour, RGB(0, 0, 0), DT_CENTER) ||
        !CreateChild(id, r, parentWindow, shown)) {
        DestroyBox();
        return FALSE;
    }
    // The font belongs to the text display, which lives as long as the box.
    font = textDisplay.gdiFont;
    if (font != nullptr) {
        SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    LimitText(kMaxChars);
    UpdateText();
    return TRUE;
}

void CValPreSens::DestroyBox()
{
    // The focus leaving a box that goes commits nothing.
    destroying = TRUE;
    if (background != nullptr) {
        ::DeleteObject(background);
        background = nullptr;
    }
    textDisplay.Release();
    font = nullptr;
    if (m_hWnd != nullptr) {
        DestroyWindow();
    }
    LeaveAll();
    destroying = FALSE;
}

BOOL CValPreSens::UpdateText()
{
    ULONG sens = unit != nullptr && channel < 2 ? unit->state.channels[channel].sens : 0;
    const char* wanted = SensText(sens);
    WCHAR wide[8] = {};
    for (size_t i = 0; wanted[i] != 0 && i + 1 < sizeof(wide) / sizeof(wide[0]); ++i) {
        wide[i] = static_cast<WCHAR>(static_cast<unsigned char>(wanted[i]));
    }
    CString current;
    GetWindowText(current);
    if (current == CString(wide)) {
        return FALSE;
    }
    SetWindowText(wide);
    return TRUE;
}

void CValPreSens::RefreshBox()
{
    if (m_hWnd == nullptr) {
        return;
    }
    ULONG valid = IsIndexValid() ? 1 : 0;
    if (valid != shown) {
        shown = valid;
        ShowWindow(valid ? SW_SHOW : SW_HIDE);
    }
    if (UpdateText()) {
        Invalidate(TRUE);
    }
}

void CValPreSens::OnUnitBound()
{
    RebindToCurrentUnit();
    RefreshBox();
}

void CValPreSens::Commit()
{
    if (destroying) {
        return;
    }
    CString text;
    GetWindowText(text);
    char narrow[16] = {};
    int length = text.GetLength();
    for (int i = 0; i < length && i + 1 < static_cast<int>(sizeof(narrow)); ++i) {
        WCHAR c = text[i];
        narrow[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    // A text longer than the buffer is no value the box can hold.
    const bool fits = length < static_cast<int>(sizeof(narrow));
    double db = 0.0;
    if (unit != nullptr && fits && ReadDecibels(narrow, &db) && db <= 54.0) {
        UnitSetSens(unit, channel, static_cast<ULONG>(db * 2.0));
    }
    SetReadOnly(TRUE);
    CWnd* parentWindow = GetParent();
    if (parentWindow != nullptr) {
        parentWindow->SetFocus();
        parentWindow->InvalidateRect(&placement, TRUE);
    }
    // Every pre-amp view shows the copy again; a refused entry is replaced by the stored value.
    if (unit != nullptr) {
        FireEvent(unit->eventLists, EV_PREAMP);
    }
}

void CValPreSens::OnLButtonDblClk(UINT keys, CPoint point)
{
    (void)keys;
    (void)point;
    SetReadOnly(FALSE);
    Invalidate(TRUE);
    Default();
}

void CValPreSens::OnLButtonDown(UINT keys, CPoint point)
{
    (void)keys;
    (void)point;
    Invalidate(TRUE);
    Default();
}

void CValPreSens::OnKeyDown(UINT key, UINT repeat, UINT flags)
{
    (void)key;
    (void)repeat;
    (void)flags;
    Invalidate(TRUE);
    Default();
}

void CValPreSens::OnChar(UINT key, UINT repeat, UINT flags)
{
    (void)repeat;
    (void)flags;
    if (key == VK_RETURN) {
        Commit();
        return;
    }
    if (key == VK_BACK || key == '.' || (key >= '0' && key <= '9')) {
        Default();
    }
}

void CValPreSens::OnKillFocus(CWnd* next)
{
    (void)next;
    Default();
    Commit();
}

void CValPreSens::OnChanged()
{
    Invalidate(TRUE);
}

HBRUSH CValPreSens::CtlColor(CDC* dc, UINT control)
{
    (void)control;
    dc->SetTextColor(kTextColour);
    dc->SetBkMode(TRANSPARENT);
    return background;
}
