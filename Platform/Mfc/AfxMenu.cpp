// CMenu and CCmdUI: menu handles and the update of menu items through update handlers.
#include "AfxWnd.h"

#include <map>
#include <memory>

CMenu* CMenu::FromHandle(HMENU menu)
{
    if (menu == nullptr) {
        return nullptr;
    }
    // One wrapper per handle per thread, kept until the thread ends; m_hMenu is set again on every
    // call, so a wrapper whose handle was detached gets it back.
    thread_local std::map<HMENU, std::unique_ptr<CMenu>> temporary;
    auto& slot = temporary[menu];
    if (!slot) {
        slot = std::make_unique<CMenu>();
    }
    slot->m_hMenu = menu;
    return slot.get();
}

BOOL CMenu::Attach(HMENU menu)
{
    // Unlike CGdiObject::Attach, this refuses when a menu is already held instead of replacing it;
    // so LoadMenu also fails on a CMenu that holds a menu.
    if (menu == nullptr || m_hMenu != nullptr) {
        return FALSE;
    }
    m_hMenu = menu;
    return TRUE;
}

HMENU CMenu::Detach()
{
    HMENU h = m_hMenu;
    m_hMenu = nullptr;
    return h;
}

BOOL CMenu::LoadMenu(UINT id)
{
    return Attach(::LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id)));
}

// The rectangle argument is ignored: the reserved parameter is 0 and no exclusion rectangle is
// passed.
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT)
{
    // With TPM_RETURNCMD the result is the chosen command (0 for none).
    return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, owner ? owner->m_hWnd : nullptr, nullptr);
}

BOOL CMenu::DestroyMenu()
{
    // The handle is detached before destruction, so m_hMenu is null afterwards whatever
    // DestroyMenu answers.
    return m_hMenu != nullptr && ::DestroyMenu(Detach());
}

void CCmdUI::Enable(BOOL on)
{
    if (m_pMenu != nullptr) {
        // A popup item has no command id: it is reached by its position.
        UINT how = (m_pSubMenu != nullptr) ? MF_BYPOSITION : MF_BYCOMMAND;
        // m_nIndex is the item's position in m_pMenu, the popup that holds it.
        UINT item = (m_pSubMenu != nullptr) ? m_nIndex : m_nID;
        m_pMenu->EnableMenuItem(item, how | (on ? MF_ENABLED : (MF_DISABLED | MF_GRAYED)));
    } else if (m_pOther != nullptr) {
        m_pOther->EnableWindow(on);
    }
    // Records that the item's state was set, so DoUpdate knows an update handler called Enable.
    m_bEnableChanged = TRUE;
}

void CCmdUI::SetCheck(int check)
{
    if (m_pMenu != nullptr) {
        UINT how = (m_pSubMenu != nullptr) ? MF_BYPOSITION : MF_BYCOMMAND;
        UINT item = (m_pSubMenu != nullptr) ? m_nIndex : m_nID;
        m_pMenu->CheckMenuItem(item, how | (check ? MF_CHECKED : MF_UNCHECKED));
    } else if (m_pOther != nullptr) {
        // BM_SETCHECK takes 0 for unchecked, 1 for checked and 2 for indeterminate.
        m_pOther->SendMessage(BM_SETCHECK, static_cast<WPARAM>(check));
    }
}

void CCmdUI::SetText(LPCWSTR text)
{
    // Menu items keep their text; only controls are renamed.
    if (m_pMenu == nullptr && m_pOther != nullptr) {
        m_pOther->SetWindowText(text);
    }
}

BOOL CCmdUI::DoUpdate(CCmdTarget* target, BOOL disableIfNoHandler)
{
    // Cleared first so only an Enable call made during this update counts.
    m_bEnableChanged = FALSE;
    // The CCmdUI goes along as the extra argument so the update handler can set the item's state.
    if (target->OnCmdMsg(m_nID, static_cast<int>(CN_UPDATE_COMMAND_UI), this, nullptr)) {
        return TRUE;
    }
    if (disableIfNoHandler && !m_bEnableChanged) {
        AFX_CMDHANDLERINFO info{};
        // Without an update handler the item is enabled exactly when the probe for a CN_COMMAND
        // handler, with a handler-info record, answers TRUE.
        Enable(target->OnCmdMsg(m_nID, CN_COMMAND, nullptr, &info));
    }
    return FALSE;
}

void AfxUpdateMenuPopup(CCmdTarget* target, CMenu* popup, BOOL autoMenuEnable)
{
    // One CCmdUI is reused for every item; m_nIndex and m_pSubMenu are reset for each one.
    CCmdUI state;
    state.m_pMenu = popup;
    const int count = popup->GetMenuItemCount();
    for (int i = 0; i < count; ++i) {
        state.m_nIndex = static_cast<UINT>(i);
        state.m_pSubMenu = nullptr;
        UINT id = popup->GetMenuItemID(i);
        // GetMenuItemID answers 0 for a separator and -1 for an item that opens a submenu.
        if (id == 0) {
            continue; // a separator
        }
        if (id == static_cast<UINT>(-1)) {
            // A popup item is updated through the first command of its submenu.
            CMenu* sub = popup->GetSubMenu(i);
            if (sub == nullptr) {
                continue;
            }
            UINT first = sub->GetMenuItemID(0);
            // A submenu that starts with a separator or another submenu leaves its popup item
            // unchanged.
            if (first == 0 || first == static_cast<UINT>(-1)) {
                continue;
            }
            // The submenu object must stay distinct from the popup's temporary object.
            state.m_pSubMenu = sub;
            state.m_nID = first;
            // FALSE: a popup item is never disabled automatically, so without an update handler
            // for its first command it keeps its state.
            state.DoUpdate(target, FALSE);
            continue;
        }
        state.m_nID = id;
        // With autoMenuEnable, a command that has neither an update handler nor a command handler
        // is greyed.
        state.DoUpdate(target, autoMenuEnable);
    }
}
