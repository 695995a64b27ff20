// The window of an open popup menu (class "#32768"): a topmost, never activated popup with a
// border at the point the menu opens, as wide as its longest text, one row per item, drawn in the
// classic look: check marks, grey items, separators and the arrow of a submenu.
#include "Platform/User/UserInternal.h"
#include "Sim/Windows/Controls.h"

#include <algorithm>
#include <string>

namespace {

// Row heights and column widths in pixels, shared by Measure and Paint so the measured window and
// the drawn rows agree; for an item, a separator and an item, Measure gives a height of 20 + 9 +
// 20 + 2 = 51.
constexpr int kItemHeight = 20;
constexpr int kSeparatorHeight = 9;
constexpr int kCheckColumn = 20;
constexpr int kArrowColumn = 20;

// One menu entry as read back through the menu functions; state holds its MF_ flags.
struct Item
{
    std::u16string text;
    UINT state;
    bool separator;
};

// Items are read by position on every call, so each paint shows the menu's current checks, greying
// and text.
std::vector<Item> ItemsOf(HMENU menu)
{
    std::vector<Item> items;
    int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        if (state & MF_POPUP) {
            // Masking keeps the flag bits, so the later tests of MF_CHECKED, MF_GRAYED,
            // MF_DISABLED and MF_POPUP see only flags.
            state &= 0xFF; // the high byte counts the submenu's items
        }
        // The zero-filled buffer leaves an item without a string as empty text; longer text is cut
        // to 255 characters.
        WCHAR text[256] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
        Item item{std::u16string(reinterpret_cast<const char16_t*>(text)), state,
                  (state & MF_SEPARATOR) != 0};
        items.push_back(item);
    }
    return items;
}

// Width is the widest text plus the check and arrow columns plus 2 for the border, so text 60
// pixels wide gives 60 + 20 + 20 + 2 = 102; the screen DC uses the same font that Paint selects.
SIZE Measure(const std::vector<Item>& items)
{
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    int width = 0;
    int height = 0;
    for (const Item& item : items) {
        height += item.separator ? kSeparatorHeight : kItemHeight;
        SIZE extent = {0, 0};
        GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(item.text.c_str()),
                              static_cast<int>(item.text.size()), &extent);
        width = std::max(width, static_cast<int>(extent.cx));
    }
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return SIZE{width + kCheckColumn + kArrowColumn + 2, height + 2};
}

void Line(HDC dc, int x0, int y0, int x1, int y1)
{
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
}

void Paint(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_MENU));
    // OpenPopupMenuWindow stores the menu here after creation and shows the window only
    // afterwards, so the first paint finds it.
    auto menu = reinterpret_cast<HMENU>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    HGDIOBJ oldFont = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    // Rows start at 1, past the border counted by the +2 in Measure.
    int y = 1;
    for (const Item& item : ItemsOf(menu)) {
        if (item.separator) {
            HPEN shadow = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
            HGDIOBJ oldPen = SelectObject(dc, shadow);
            Line(dc, 2, y + kSeparatorHeight / 2, client.right - 2, y + kSeparatorHeight / 2);
            SelectObject(dc, oldPen);
            DeleteObject(shadow);
            y += kSeparatorHeight;
            continue;
        }
        // The same ink colours the text, the tick and the arrow, so a greyed item is grey
        // throughout.
        COLORREF ink =
            GetSysColor((item.state & (MF_GRAYED | MF_DISABLED)) ? COLOR_GRAYTEXT : COLOR_MENUTEXT);
        SetTextColor(dc, ink);
        RECT text = {kCheckColumn, y, client.right - kArrowColumn, y + kItemHeight};
        DrawTextW(dc, reinterpret_cast<LPCWSTR>(item.text.c_str()), static_cast<int>(item.text.size()), &text,
                  DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        HPEN pen = CreatePen(PS_SOLID, 1, ink);
        HGDIOBJ oldPen = SelectObject(dc, pen);
        int mid = y + kItemHeight / 2;
        if ((item.state & MF_CHECKED) && !(item.state & MF_POPUP)) {
            for (int t = 0; t < 2; ++t) { // a two-pixel tick
                Line(dc, 6, mid - 1 + t, 9, mid + 2 + t);
                Line(dc, 9, mid + 2 + t, 14, mid - 3 + t);
            }
        }
        if (item.state & MF_POPUP) {
            // With a client width of 102 the arrow's columns start at x = 102 - 10 - 2 = 90, each
            // one two pixels shorter than the one before.
            int x = client.right - kArrowColumn / 2 - 2;
            for (int k = 0; k < 4; ++k) { // a small triangle pointing right
                Line(dc, x + k, mid - 3 + k, x + k, mid + 4 - k);
            }
        }
        SelectObject(dc, oldPen);
        DeleteObject(pen);
        y += kItemHeight;
    }
    SelectObject(dc, oldFont);
    EndPaint(hwnd, &ps);
}

} // namespace

namespace Sim {

LRESULT CALLBACK PopupMenuProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_PAINT:
        Paint(hwnd);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// The size is measured before the window exists; null is returned when creation fails, and
// ClosePopupMenuWindow accepts that null.
HWND OpenPopupMenuWindow(HMENU menu, int x, int y, HWND owner)
{
    SIZE size = Measure(ItemsOf(menu));
    HWND window =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"#32768", L"",
                        WS_POPUP | WS_BORDER, x, y, size.cx, size.cy, owner, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(menu));
    ShowWindow(window, SW_SHOWNOACTIVATE);
    return window;
}

void ClosePopupMenuWindow(HWND window)
{
    if (window != nullptr) {
        DestroyWindow(window);
    }
}

} // namespace Sim
