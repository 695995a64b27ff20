// CObject with run-time class information, CCmdTarget with message maps, and CCmdUI.
#pragma once

#include "AfxString.h"

class CObject;
class CCmdTarget;
class CCmdUI;
class CMenu;
class CWnd;

// ---- Run-time class information ----

struct CRuntimeClass
{
    const char* m_lpszClassName;
    int m_nObjectSize;
    CObject* (*m_pfnCreateObject)();
    const CRuntimeClass* (*m_pfnGetBaseClass)();

    CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
    BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

#define RUNTIME_CLASS(class_name) (class_name::GetThisClass())

#define DECLARE_DYNAMIC(class_name)                                                                          \
public:                                                                                                      \
    static const CRuntimeClass* GetThisClass();                                                              \
    const CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name)                                                                        \
    DECLARE_DYNAMIC(class_name)                                                                              \
    static CObject* CreateObject();

#define AFX_IMPLEMENT_RUNTIME(class_name, base_name, create)                                                 \
    const CRuntimeClass* class_name::GetThisClass()                                                          \
    {                                                                                                        \
        static const CRuntimeClass info = {#class_name, static_cast<int>(sizeof(class_name)), create,        \
                                           &base_name::GetThisClass};                                        \
        return &info;                                                                                        \
    }                                                                                                        \
    const CRuntimeClass* class_name::GetRuntimeClass() const                                                 \
    {                                                                                                        \
        return GetThisClass();                                                                               \
    }

#define IMPLEMENT_DYNAMIC(class_name, base_name) AFX_IMPLEMENT_RUNTIME(class_name, base_name, nullptr)
#define IMPLEMENT_DYNCREATE(class_name, base_name)                                                           \
    CObject* class_name::CreateObject()                                                                      \
    {                                                                                                        \
        return new class_name;                                                                               \
    }                                                                                                        \
    AFX_IMPLEMENT_RUNTIME(class_name, base_name, &class_name::CreateObject)

class CObject
{
public:
    virtual ~CObject() = default;
    static const CRuntimeClass* GetThisClass();
    virtual const CRuntimeClass* GetRuntimeClass() const;
    BOOL IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }

protected:
    CObject() = default;
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
};

// ---- Message maps ----

#define CN_COMMAND           0
#define CN_UPDATE_COMMAND_UI ((UINT)(-1))
// Notifications a parent hands back to the control that sent them arrive at the control as
// WM_REFLECT_BASE + the message.
#define WM_REFLECT_BASE 0xBC00

enum AfxSig : UINT
{
    AfxSig_end = 0,
    AfxSig_cmd,      // command or control notification: void ()
    AfxSig_cmdRange, // void (UINT id)
    AfxSig_updateUI, // void (CCmdUI*)
    AfxSig_message,  // a window message with its own cracker
};

// A handler thunk: the target, the command id or 0, the message's parameters, and for update
// handlers the CCmdUI. The result is the message's result.
using AfxThunk = LRESULT (*)(CCmdTarget* target, UINT id, WPARAM wParam, LPARAM lParam, void* extra);

struct AFX_MSGMAP_ENTRY
{
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    AfxSig nSig;
    AfxThunk pfn;
};

struct AFX_MSGMAP
{
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Passed to OnCmdMsg to ask whether a handler exists without calling it.
struct AFX_CMDHANDLERINFO
{
    CCmdTarget* pTarget;
};

namespace Afx {
template <typename T> struct MemberOf;
template <typename C, typename R, typename... A> struct MemberOf<R (C::*)(A...)>
{
    using Class = C;
};
template <auto Fn> using ClassOf = typename MemberOf<decltype(Fn)>::Class;

template <auto Fn> LRESULT Command(CCmdTarget* t, UINT, WPARAM, LPARAM, void*)
{
    (static_cast<ClassOf<Fn>*>(t)->*Fn)();
    return 0;
}
template <auto Fn> LRESULT CommandRange(CCmdTarget* t, UINT id, WPARAM, LPARAM, void*)
{
    (static_cast<ClassOf<Fn>*>(t)->*Fn)(id);
    return 0;
}
template <auto Fn> LRESULT UpdateUI(CCmdTarget* t, UINT, WPARAM, LPARAM, void* extra)
{
    (static_cast<ClassOf<Fn>*>(t)->*Fn)(static_cast<CCmdUI*>(extra));
    return 0;
}
template <auto Fn> LRESULT Message(CCmdTarget* t, UINT, WPARAM w, LPARAM l, void*)
{
    return (static_cast<ClassOf<Fn>*>(t)->*Fn)(w, l);
}
} // namespace Afx

#define DECLARE_MESSAGE_MAP()                                                                                \
protected:                                                                                                   \
    static const AFX_MSGMAP* GetThisMessageMap();                                                            \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                               \
    const AFX_MSGMAP* theClass::GetMessageMap() const                                                        \
    {                                                                                                        \
        return GetThisMessageMap();                                                                          \
    }                                                                                                        \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                                          \
    {                                                                                                        \
        using ThisClass [[maybe_unused]] = theClass;                                                         \
        using TheBaseClass = baseClass;                                                                      \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                                                    \
    {                                                                                                        \
        0, 0, 0, 0, AfxSig_end, nullptr                                                                      \
    }                                                                                                        \
    }                                                                                                        \
    ;                                                                                                        \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};                               \
    return &map;                                                                                             \
    }

#define ON_COMMAND(id, fn)                                                                                   \
    {WM_COMMAND, CN_COMMAND, (UINT)(id), (UINT)(id), AfxSig_cmd, &Afx::Command<&ThisClass::fn>},
#define ON_COMMAND_RANGE(first, last, fn)                                                                    \
    {WM_COMMAND,   CN_COMMAND,      (UINT)(first),                                                           \
     (UINT)(last), AfxSig_cmdRange, &Afx::CommandRange<&ThisClass::fn>},
#define ON_UPDATE_COMMAND_UI(id, fn)                                                                         \
    {WM_COMMAND, CN_UPDATE_COMMAND_UI, (UINT)(id),                                                           \
     (UINT)(id), AfxSig_updateUI,      &Afx::UpdateUI<&ThisClass::fn>},
#define ON_CONTROL(code, id, fn)                                                                             \
    {WM_COMMAND, (UINT)(code), (UINT)(id), (UINT)(id), AfxSig_cmd, &Afx::Command<&ThisClass::fn>},
#define ON_BN_CLICKED(id, fn)       ON_CONTROL(BN_CLICKED, id, fn)
#define ON_BN_DOUBLECLICKED(id, fn) ON_CONTROL(BN_DOUBLECLICKED, id, fn)
#define ON_CBN_SELCHANGE(id, fn)    ON_CONTROL(CBN_SELCHANGE, id, fn)
#define ON_CBN_DROPDOWN(id, fn)     ON_CONTROL(CBN_DROPDOWN, id, fn)
#define ON_CBN_CLOSEUP(id, fn)      ON_CONTROL(CBN_CLOSEUP, id, fn)
#define ON_EN_CHANGE(id, fn)        ON_CONTROL(EN_CHANGE, id, fn)
#define ON_MESSAGE(msg, fn)         {(UINT)(msg), 0, 0, 0, AfxSig_message, &Afx::Message<&ThisClass::fn>},
// A notification the parent reflects back to the control that sent it.
#define ON_CONTROL_REFLECT(code, fn)                                                                         \
    {WM_REFLECT_BASE + WM_COMMAND, (UINT)(code), 0, 0, AfxSig_cmd, &Afx::Command<&ThisClass::fn>},

class CCmdTarget : public CObject
{
    DECLARE_DYNAMIC(CCmdTarget)
public:
    // Offers command `id` (nCode CN_COMMAND or a notification code) or its update (nCode
    // CN_UPDATE_COMMAND_UI, extra = CCmdUI*) to this target's message maps, most derived first.
    // With `info` set, only answers whether a handler exists. TRUE when handled.
    virtual BOOL OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info);

    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    // The first entry of the maps for message (and, for WM_COMMAND-like messages, code and id).
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id, bool anyId) const;
};

// The state of one user-interface item (menu item or control) that update handlers set.
class CCmdUI
{
public:
    UINT m_nID = 0;
    UINT m_nIndex = 0;
    CMenu* m_pMenu = nullptr;
    // Set when the item is a popup whose submenu's first command stands for it.
    CMenu* m_pSubMenu = nullptr;
    CWnd* m_pOther = nullptr;
    BOOL m_bEnableChanged = FALSE;

    virtual ~CCmdUI() = default;
    virtual void Enable(BOOL on = TRUE);
    virtual void SetCheck(int check = 1);
    virtual void SetText(LPCWSTR text);
    // Asks target's update handlers; without one, and when disableIfNoHandler, the item is
    // enabled exactly when a command handler exists. TRUE when an update handler ran.
    BOOL DoUpdate(CCmdTarget* target, BOOL disableIfNoHandler);
};
