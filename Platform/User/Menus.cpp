// Menus: bars and popups with string, separator and popup items, their check and grey states,
// menu templates (the MENUITEMTEMPLATE and MENUEX_TEMPLATE_ITEM layouts), the menu bar of a
// window, and the menus a test opens through HostChooseMenuCommand. Items are found by command
// through submenus too, as MF_BYCOMMAND does.
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/WinUserHost.h"
#include "Sim/Windows/Controls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace User;

namespace {

struct ItemRef
{
    Sim::Menu* menu = nullptr;
    size_t index = 0;
};

Sim::Menu* FindMenu(Sim::WindowManager& wm, HMENU handle)
{
    auto it = wm.menus.find(handle);
    return it == wm.menus.end() ? nullptr : &it->second;
}

bool FindItem(Sim::WindowManager& wm, HMENU handle, UINT item, UINT flags, ItemRef* ref, int depth = 0)
{
    Sim::Menu* menu = FindMenu(wm, handle);
    if (!menu || depth > 16) {
        return false;
    }
    if (flags & MF_BYPOSITION) {
        if (item >= menu->items.size()) {
            return false;
        }
        *ref = {menu, item};
        return true;
    }
    for (size_t i = 0; i < menu->items.size(); ++i) {
        Sim::MenuItem& entry = menu->items[i];
        if (!entry.subMenu && entry.id == item && entry.type != MFT_SEPARATOR) {
            *ref = {menu, i};
            return true;
        }
        if (entry.subMenu && FindItem(wm, entry.subMenu, item, flags, ref, depth + 1)) {
            return true;
        }
    }
    return false;
}

Sim::MenuItem ItemFrom(UINT flags, UINT_PTR idOrMenu, LPCWSTR text)
{
    Sim::MenuItem item;
    item.type = (flags & MF_SEPARATOR) ? MFT_SEPARATOR : MFT_STRING;
    item.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
    if (flags & MF_POPUP) {
        item.subMenu = reinterpret_cast<HMENU>(idOrMenu);
    } else {
        item.id = static_cast<UINT>(idOrMenu);
    }
    if (item.type == MFT_STRING && text) {
        item.text = Sim::FromWide(text);
    }
    return item;
}

void Destroy(Sim::WindowManager& wm, HMENU handle, int depth = 0)
{
    auto it = wm.menus.find(handle);
    if (it == wm.menus.end() || depth > 16) {
        return;
    }
    std::vector<HMENU> subMenus;
    for (auto& item : it->second.items) {
        if (item.subMenu) {
            subMenus.push_back(item.subMenu);
        }
    }
    wm.menus.erase(it);
    for (HMENU sub : subMenus) {
        Destroy(wm, sub, depth + 1);
    }
}

void MenuBarChanged(HWND hwnd)
{
    if (hwnd && IsWindow(hwnd)) {
        SetWindowPosInternal(hwnd, nullptr, 0, 0, 0, 0,
                             SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    }
}

BOOL Insert(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem, bool append)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Menu* menu = FindMenu(wm, hMenu);
    if (!menu) {
        return Fail(1401); // ERROR_INVALID_MENU_HANDLE
    }
    Sim::MenuItem item = ItemFrom(uFlags, uIDNewItem, lpNewItem);
    if (append) {
        menu->items.push_back(item);
        return TRUE;
    }
    if (uFlags & MF_BYPOSITION) {
        size_t at = uPosition == static_cast<UINT>(-1) || uPosition > menu->items.size() ? menu->items.size()
                                                                                         : uPosition;
        menu->items.insert(menu->items.begin() + static_cast<ptrdiff_t>(at), item);
        return TRUE;
    }
    ItemRef ref;
    if (!FindItem(wm, hMenu, uPosition, uFlags, &ref)) {
        menu->items.push_back(item); // an unknown command appends, as Windows does
        return TRUE;
    }
    ref.menu->items.insert(ref.menu->items.begin() + static_cast<ptrdiff_t>(ref.index), item);
    return TRUE;
}

} // namespace

HMENU CreateMenu()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    HMENU handle = wm.NewMenuHandle();
    wm.menus[handle] = Sim::Menu{false, {}};
    return handle;
}

HMENU CreatePopupMenu()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    HMENU handle = wm.NewMenuHandle();
    wm.menus[handle] = Sim::Menu{true, {}};
    return handle;
}

BOOL DestroyMenu(HMENU hMenu)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    if (!FindMenu(wm, hMenu)) {
        return Fail(1401);
    }
    Destroy(wm, hMenu);
    return TRUE;
}

BOOL IsMenu(HMENU hMenu)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return FindMenu(wm, hMenu) != nullptr;
}

BOOL AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    return Insert(hMenu, 0, uFlags, uIDNewItem, lpNewItem, true);
}

BOOL InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    return Insert(hMenu, uPosition, uFlags, uIDNewItem, lpNewItem, false);
}

BOOL ModifyMenuW(HMENU hMnu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ItemRef ref;
    if (!FindItem(wm, hMnu, uPosition, uFlags, &ref)) {
        return Fail(1456); // ERROR_MENU_ITEM_NOT_FOUND
    }
    ref.menu->items[ref.index] = ItemFrom(uFlags, uIDNewItem, lpNewItem);
    return TRUE;
}

BOOL DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags)
{
    HMENU sub = nullptr;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        ItemRef ref;
        if (!FindItem(wm, hMenu, uPosition, uFlags, &ref)) {
            return Fail(1456);
        }
        sub = ref.menu->items[ref.index].subMenu;
        ref.menu->items.erase(ref.menu->items.begin() + static_cast<ptrdiff_t>(ref.index));
    }
    // DeleteMenu destroys the submenu too; RemoveMenu keeps it.
    if (sub) {
        DestroyMenu(sub);
    }
    return TRUE;
}

BOOL RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ItemRef ref;
    if (!FindItem(wm, hMenu, uPosition, uFlags, &ref)) {
        return Fail(1456);
    }
    ref.menu->items.erase(ref.menu->items.begin() + static_cast<ptrdiff_t>(ref.index));
    return TRUE;
}

DWORD CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ItemRef ref;
    if (!FindItem(wm, hMenu, uIDCheckItem, uCheck, &ref)) {
        return static_cast<DWORD>(-1);
    }
    UINT& state = ref.menu->items[ref.index].state;
    DWORD old = state & MF_CHECKED;
    state = (state & ~MF_CHECKED) | (uCheck & MF_CHECKED);
    return old;
}

BOOL CheckMenuRadioItem(HMENU hmenu, UINT first, UINT last, UINT check, UINT flags)
{
    for (UINT id = first; id <= last; ++id) {
        CheckMenuItem(hmenu, id, (flags & MF_BYPOSITION) | (id == check ? MF_CHECKED : MF_UNCHECKED));
    }
    return TRUE;
}

BOOL EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ItemRef ref;
    if (!FindItem(wm, hMenu, uIDEnableItem, uEnable, &ref)) {
        return -1;
    }
    UINT& state = ref.menu->items[ref.index].state;
    BOOL old = static_cast<BOOL>(state & (MF_GRAYED | MF_DISABLED));
    state = (state & ~(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
    return old;
}

UINT GetMenuState(HMENU hMenu, UINT uId, UINT uFlags)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ItemRef ref;
    if (!FindItem(wm, hMenu, uId, uFlags, &ref)) {
        return static_cast<UINT>(-1);
    }
    const Sim::MenuItem& item = ref.menu->items[ref.index];
    UINT state = item.state | (item.type == MFT_SEPARATOR ? MF_SEPARATOR : 0);
    if (item.subMenu) {
        // A popup item: the number of items in the high byte (GetMenuState's return value).
        Sim::Menu* sub = FindMenu(wm, item.subMenu);
        state |= MF_POPUP | (sub ? static_cast<UINT>(sub->items.size()) << 8 : 0);
    }
    return state;
}

int GetMenuItemCount(HMENU hMenu)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Menu* menu = FindMenu(wm, hMenu);
    if (!menu) {
        SetLastError(1401);
        return -1;
    }
    return static_cast<int>(menu->items.size());
}

UINT GetMenuItemID(HMENU hMenu, int nPos)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Menu* menu = FindMenu(wm, hMenu);
    if (!menu || nPos < 0 || static_cast<size_t>(nPos) >= menu->items.size()) {
        return static_cast<UINT>(-1);
    }
    const Sim::MenuItem& item = menu->items[static_cast<size_t>(nPos)];
    return item.subMenu ? static_cast<UINT>(-1) : item.id;
}

HMENU GetSubMenu(HMENU hMenu, int nPos)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Menu* menu = FindMenu(wm, hMenu);
    if (!menu || nPos < 0 || static_cast<size_t>(nPos) >= menu->items.size()) {
        return nullptr;
    }
    return menu->items[static_cast<size_t>(nPos)].subMenu;
}

int GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ItemRef ref;
    if (!FindItem(wm, hMenu, uIDItem, flags, &ref)) {
        return 0;
    }
    const std::u16string& text = ref.menu->items[ref.index].text;
    if (!lpString || cchMax == 0) {
        return static_cast<int>(text.size());
    }
    return Sim::CopyOut(text, lpString, cchMax);
}

BOOL GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOW lpmii)
{
    if (!lpmii || lpmii->cbSize != sizeof(MENUITEMINFOW)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ItemRef ref;
    if (!FindItem(wm, hmenu, item, fByPosition ? MF_BYPOSITION : MF_BYCOMMAND, &ref)) {
        return Fail(1456);
    }
    const Sim::MenuItem& entry = ref.menu->items[ref.index];
    if (lpmii->fMask & MIIM_FTYPE) {
        lpmii->fType = entry.type;
    }
    if (lpmii->fMask & MIIM_STATE) {
        lpmii->fState = entry.state;
    }
    if (lpmii->fMask & MIIM_ID) {
        lpmii->wID = entry.id;
    }
    if (lpmii->fMask & MIIM_SUBMENU) {
        lpmii->hSubMenu = entry.subMenu;
    }
    if (lpmii->fMask & MIIM_DATA) {
        lpmii->dwItemData = entry.data;
    }
    if (lpmii->fMask & MIIM_STRING) {
        if (lpmii->dwTypeData && lpmii->cch > 0) {
            lpmii->cch =
                static_cast<UINT>(Sim::CopyOut(entry.text, lpmii->dwTypeData, static_cast<int>(lpmii->cch)));
        } else {
            lpmii->cch = static_cast<UINT>(entry.text.size());
        }
    }
    return TRUE;
}

BOOL SetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPositon, LPCMENUITEMINFOW lpmii)
{
    if (!lpmii || lpmii->cbSize != sizeof(MENUITEMINFOW)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ItemRef ref;
    if (!FindItem(wm, hmenu, item, fByPositon ? MF_BYPOSITION : MF_BYCOMMAND, &ref)) {
        return Fail(1456);
    }
    Sim::MenuItem& entry = ref.menu->items[ref.index];
    if (lpmii->fMask & MIIM_FTYPE) {
        entry.type = lpmii->fType & MFT_SEPARATOR;
    }
    if (lpmii->fMask & MIIM_STATE) {
        entry.state = lpmii->fState;
    }
    if (lpmii->fMask & MIIM_ID) {
        entry.id = lpmii->wID;
    }
    if (lpmii->fMask & MIIM_SUBMENU) {
        entry.subMenu = lpmii->hSubMenu;
    }
    if (lpmii->fMask & MIIM_DATA) {
        entry.data = lpmii->dwItemData;
    }
    if (lpmii->fMask & MIIM_STRING) {
        entry.text = Sim::FromWide(lpmii->dwTypeData);
    }
    return TRUE;
}

HMENU GetMenu(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetMenu");
    return window && !(window->style & WS_CHILD) ? window->menu : nullptr;
}

BOOL SetMenu(HWND hWnd, HMENU hMenu)
{
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "SetMenu");
        if (!window || (window->style & WS_CHILD)) {
            return FALSE;
        }
        if (hMenu && !FindMenu(wm, hMenu)) {
            return Fail(1401);
        }
        // The old menu is not destroyed (SetMenu's remarks).
        window->menu = hMenu;
    }
    MenuBarChanged(hWnd);
    return TRUE;
}

BOOL DrawMenuBar(HWND hWnd)
{
    return RedrawWindow(hWnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
}

HMENU GetSystemMenu(HWND, BOOL)
{
    // The system menu is not offered: nothing of the panel changes it.
    return nullptr;
}

// ---- Menu templates ------------------------------------------------------------------------

namespace {

struct TemplateReader
{
    const uint8_t* p;
    WORD Word()
    {
        WORD value;
        std::memcpy(&value, p, 2);
        p += 2;
        return value;
    }
    DWORD Dword()
    {
        DWORD value;
        std::memcpy(&value, p, 4);
        p += 4;
        return value;
    }
    std::u16string String()
    {
        std::u16string text;
        for (WORD c = Word(); c; c = Word()) {
            text.push_back(static_cast<char16_t>(c));
        }
        return text;
    }
    void AlignDword(const uint8_t* base)
    {
        while ((p - base) % 4) {
            ++p;
        }
    }
};

HMENU ReadStandard(TemplateReader& reader, bool popup, int depth)
{
    HMENU menu = popup ? CreatePopupMenu() : CreateMenu();
    for (;;) {
        WORD option = reader.Word();
        if (option & MF_POPUP) {
            std::u16string text = reader.String();
            HMENU sub = depth < 16 ? ReadStandard(reader, true, depth + 1) : nullptr;
            AppendMenuW(menu, (option & ~(MF_END | MF_POPUP)) | MF_POPUP, reinterpret_cast<UINT_PTR>(sub),
                        reinterpret_cast<LPCWSTR>(text.c_str()));
        } else {
            WORD id = reader.Word();
            std::u16string text = reader.String();
            // An item with no text and no id is a separator.
            UINT flags = option & ~MF_END;
            if (text.empty() && id == 0) {
                flags |= MF_SEPARATOR;
            }
            AppendMenuW(menu, flags, id, reinterpret_cast<LPCWSTR>(text.c_str()));
        }
        if (option & MF_END) {
            return menu;
        }
    }
}

HMENU ReadExtended(TemplateReader& reader, const uint8_t* base, bool popup, int depth)
{
    HMENU menu = popup ? CreatePopupMenu() : CreateMenu();
    for (;;) {
        reader.AlignDword(base);
        DWORD type = reader.Dword();
        DWORD state = reader.Dword();
        DWORD id = reader.Dword();
        WORD resInfo = reader.Word();
        std::u16string text = reader.String();
        reader.AlignDword(base);
        MENUITEMINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
        info.fType = type;
        info.fState = state;
        info.wID = id;
        info.dwTypeData = reinterpret_cast<LPWSTR>(text.data());
        if (resInfo & 0x01) {
            reader.Dword(); // help id
            info.fMask |= MIIM_SUBMENU;
            info.hSubMenu = depth < 16 ? ReadExtended(reader, base, true, depth + 1) : nullptr;
        }
        UINT flags = (type & MFT_SEPARATOR) ? MF_SEPARATOR : MF_STRING;
        flags |= (state & (MFS_GRAYED | MFS_CHECKED | MFS_DEFAULT));
        if (info.hSubMenu) {
            AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(info.hSubMenu),
                        reinterpret_cast<LPCWSTR>(text.c_str()));
        } else {
            AppendMenuW(menu, flags, id, reinterpret_cast<LPCWSTR>(text.c_str()));
        }
        if (resInfo & 0x80) {
            return menu;
        }
    }
}

} // namespace

HMENU LoadMenuIndirectW(const void* lpMenuTemplate)
{
    if (!lpMenuTemplate) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* base = static_cast<const uint8_t*>(lpMenuTemplate);
    TemplateReader reader{base};
    WORD version = reader.Word();
    WORD offset = reader.Word();
    if (version == 0) {
        reader.p += offset;
        return ReadStandard(reader, false, 0);
    }
    if (version == 1) {
        // MENUEX_TEMPLATE_HEADER: the offset counts from the end of the offset field.
        reader.p = base + 4 + offset;
        return ReadExtended(reader, base, false, 0);
    }
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
}

// ---- Popup menus -----------------------------------------------------------------------------

namespace {

std::u16string ItemsText(HMENU menu)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    std::u16string text;
    Sim::Menu* m = FindMenu(wm, menu);
    if (!m) {
        return text;
    }
    for (auto& item : m->items) {
        text += item.type == MFT_SEPARATOR ? u"-" : item.text;
        text += u"\n";
    }
    return text;
}

// The ids of the menu's checked items (not of its submenus).
std::vector<UINT> CheckedIds(HMENU menu)
{
    std::vector<UINT> ids;
    int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        if (state != static_cast<UINT>(-1) && (state & MF_CHECKED) && !(state & MF_POPUP)) {
            ids.push_back(GetMenuItemID(menu, i));
        }
    }
    return ids;
}

bool IsEnabledCommand(HMENU menu, UINT id)
{
    UINT state = GetMenuState(menu, id, MF_BYCOMMAND);
    return state != static_cast<UINT>(-1) && !(state & (MF_GRAYED | MF_DISABLED | MF_POPUP));
}

} // namespace

BOOL TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hwnd, void*)
{
    if (!IsMenu(hMenu)) {
        return Fail(1401);
    }
    if (!IsWindow(hwnd)) {
        return Fail(1400);
    }
    bool notify = !(uFlags & TPM_NONOTIFY);
    if (notify) {
        SendMessageW(hwnd, WM_ENTERMENULOOP, TRUE, 0);
        SendMessageW(hwnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(hMenu), MAKELPARAM(0, FALSE));
    }
    Sim::ScriptedAnswer answer;
    if (!TakeAnswer("TrackPopupMenu", &answer)) {
        std::fprintf(stderr, "*** window system: TrackPopupMenu at (%d,%d) met without a scripted answer\n",
                     x, y);
        std::abort();
    }
    if (answer.delay) {
        // A menu open for a while is drawn as the system's menu window (a menu closed at once has
        // no time to be drawn).
        HWND shown = Sim::OpenPopupMenuWindow(hMenu, x, y, hwnd);
        RunMessagesFor(answer.delay);
        Sim::ClosePopupMenuWindow(shown);
    }
    UINT chosen = static_cast<UINT>(answer.answer);
    if (chosen && !IsEnabledCommand(hMenu, chosen)) {
        chosen = 0; // a grey or absent item cannot be chosen
    }
    std::u16string items = ItemsText(hMenu);
    std::vector<UINT> checked = CheckedIds(hMenu);
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::ModalRecord record;
        record.kind = "TrackPopupMenu";
        record.owner = hwnd;
        record.text = items;
        record.flags = uFlags;
        record.answer = static_cast<int>(chosen);
        record.at = POINT{x, y};
        record.checkedIds = checked;
        wm.records.push_back(record);
    }
    if (notify) {
        SendMessageW(hwnd, WM_UNINITMENUPOPUP, reinterpret_cast<WPARAM>(hMenu), 0);
        SendMessageW(hwnd, WM_EXITMENULOOP, TRUE, 0);
    }
    if (uFlags & TPM_RETURNCMD) {
        return static_cast<BOOL>(chosen);
    }
    if (chosen) {
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    }
    return chosen ? TRUE : FALSE;
}

BOOL TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int, HWND hWnd, const RECT*)
{
    return TrackPopupMenuEx(hMenu, uFlags, x, y, hWnd, nullptr);
}

namespace Platform {

namespace {

// Opens `popup` (WM_INITMENUPOPUP) and looks for the command in it and, opening them in turn,
// in its submenus.
bool OpenAndFind(HWND hwnd, HMENU popup, UINT position, UINT id, int depth)
{
    SendMessageW(hwnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(popup), MAKELPARAM(position, FALSE));
    int count = GetMenuItemCount(popup);
    for (int i = 0; i < count; ++i) {
        HMENU sub = GetSubMenu(popup, i);
        if (!sub && GetMenuItemID(popup, i) == id) {
            UINT state = GetMenuState(popup, static_cast<UINT>(i), MF_BYPOSITION);
            return !(state & (MF_GRAYED | MF_DISABLED));
        }
        if (sub && depth < 8 && OpenAndFind(hwnd, sub, static_cast<UINT>(i), id, depth + 1)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool HostChooseMenuCommand(HWND hwnd, UINT id)
{
    HMENU bar = GetMenu(hwnd);
    if (!bar) {
        return false;
    }
    SendMessageW(hwnd, WM_ENTERMENULOOP, FALSE, 0);
    SendMessageW(hwnd, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
    bool found = false;
    int count = GetMenuItemCount(bar);
    for (int i = 0; i < count && !found; ++i) {
        HMENU popup = GetSubMenu(bar, i);
        if (popup) {
            found = OpenAndFind(hwnd, popup, static_cast<UINT>(i), id, 0);
        } else if (GetMenuItemID(bar, i) == id) {
            found = !(GetMenuState(bar, static_cast<UINT>(i), MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED));
        }
    }
    SendMessageW(hwnd, WM_EXITMENULOOP, FALSE, 0);
    if (found) {
        // The command is posted when the menu closes.
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    }
    return found;
}

} // namespace Platform
