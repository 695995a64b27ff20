// CWnd (windows bridged to Win32 through one window procedure and a handle map), CMenu, the
// window-message map entries the panel uses, and CButton with owner-draw reflection.
#pragma once

#include "AfxGdi.h"

class CScrollBar;

class CMenu : public CObject
{
public:
    HMENU m_hMenu = nullptr;
    static CMenu* FromHandle(HMENU menu);
    BOOL Attach(HMENU menu);
    HMENU Detach();
    BOOL LoadMenu(UINT id);
    BOOL CreatePopupMenu() { return Attach(::CreatePopupMenu()); }
    BOOL DestroyMenu();
    HMENU GetSafeHmenu() const { return m_hMenu; }
    operator HMENU() const { return m_hMenu; }
    int GetMenuItemCount() const { return ::GetMenuItemCount(m_hMenu); }
    UINT GetMenuItemID(int pos) const { return ::GetMenuItemID(m_hMenu, pos); }
    CMenu* GetSubMenu(int pos) const { return FromHandle(::GetSubMenu(m_hMenu, pos)); }
    UINT CheckMenuItem(UINT item, UINT flags) { return ::CheckMenuItem(m_hMenu, item, flags); }
    UINT EnableMenuItem(UINT item, UINT flags) { return ::EnableMenuItem(m_hMenu, item, flags); }
    BOOL InsertMenu(UINT position, UINT flags, UINT_PTR id = 0, LPCWSTR text = nullptr)
    {
        return ::InsertMenuW(m_hMenu, position, flags, id, text);
    }
    BOOL DeleteMenu(UINT position, UINT flags) { return ::DeleteMenu(m_hMenu, position, flags); }
    BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT = nullptr);
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCWSTR text = nullptr)
    {
        return ::AppendMenuW(m_hMenu, flags, id, text);
    }
};

class CWnd : public CCmdTarget
{
    DECLARE_DYNAMIC(CWnd)
public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    ~CWnd() override;

    // The CWnd attached to hwnd; for a window no CWnd owns, a temporary one (kept per thread).
    static CWnd* FromHandle(HWND hwnd);
    static CWnd* FromHandlePermanent(HWND hwnd);
    BOOL Attach(HWND hwnd);
    HWND Detach();
    // Routes an existing window's messages through this object's map (its old procedure
    // becomes the default one).
    BOOL SubclassWindow(HWND hwnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();

    // Without a class name, windows get the framework's class (CS_DBLCLKS, arrow cursor).
    virtual BOOL Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                        UINT id, void* context = nullptr);
    virtual BOOL CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                          int cx, int cy, HWND parent, HMENU idOrMenu, void* param = nullptr);
    virtual BOOL PreCreateWindow(CREATESTRUCTW& cs);
    virtual BOOL DestroyWindow();
    virtual void PostNcDestroy() {}
    virtual BOOL PreTranslateMessage(MSG*) { return FALSE; }

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    // A parent's notification offered back to the control first; TRUE when it handled it.
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    BOOL ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Default processing of the message being handled.
    LRESULT Default();

    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }
    BOOL ShowWindow(int cmd) { return ::ShowWindow(m_hWnd, cmd); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    CWnd* GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
    CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    CWnd* GetTopLevelParent() const { return FromHandle(::GetAncestor(m_hWnd, GA_ROOT)); }
    // The nearest ancestor that is a frame window (CFrameWnd), or null.
    class CFrameWnd* GetParentFrame() const;
    CWnd* ChildWindowFromPoint(POINT p, UINT flags = CWP_ALL) const
    {
        return FromHandle(::ChildWindowFromPointEx(m_hWnd, p, flags));
    }
    BOOL GetWindowPlacement(WINDOWPLACEMENT* wp) const { return ::GetWindowPlacement(m_hWnd, wp); }
    BOOL SetWindowPlacement(const WINDOWPLACEMENT* wp) { return ::SetWindowPlacement(m_hWnd, wp); }
    static CWnd* GetCapture() { return FromHandle(::GetCapture()); }
    static CWnd* GetDesktopWindow() { return FromHandle(::GetDesktopWindow()); }
    BOOL BringWindowToTop() { return ::BringWindowToTop(m_hWnd); }
    void GetClientRect(LPRECT r) const { ::GetClientRect(m_hWnd, r); }
    void GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
    BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags)
    {
        return ::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
    }
    void MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE)
    {
        ::MoveWindow(m_hWnd, x, y, w, h, repaint);
    }
    void MoveWindow(LPCRECT r, BOOL repaint = TRUE)
    {
        MoveWindow(r->left, r->top, r->right - r->left, r->bottom - r->top, repaint);
    }
    void SetWindowText(LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
    void SetDlgItemText(int id, LPCWSTR text) { ::SetDlgItemTextW(m_hWnd, id, text); }
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void InvalidateRect(LPCRECT r, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, r, erase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
    static CWnd* GetFocus() { return FromHandle(::GetFocus()); }
    CWnd* SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
    void ScreenToClient(LPPOINT p) const { ::ScreenToClient(m_hWnd, p); }
    void ClientToScreen(LPPOINT p) const { ::ClientToScreen(m_hWnd, p); }
    void ScreenToClient(LPRECT r) const;
    void ClientToScreen(LPRECT r) const;
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr)
    {
        return ::SetTimer(m_hWnd, id, elapse, proc);
    }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    LRESULT SendMessage(UINT m, WPARAM w = 0, LPARAM l = 0) const { return ::SendMessageW(m_hWnd, m, w, l); }
    BOOL PostMessage(UINT m, WPARAM w = 0, LPARAM l = 0) const { return ::PostMessageW(m_hWnd, m, w, l); }
    CMenu* GetMenu() const { return CMenu::FromHandle(::GetMenu(m_hWnd)); }
    BOOL SetMenu(CMenu* menu) { return ::SetMenu(m_hWnd, menu ? menu->m_hMenu : nullptr); }
    void DrawMenuBar() { ::DrawMenuBar(m_hWnd); }
    LONG GetStyle() const { return static_cast<LONG>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }

    // Base handlers: each lets the window's default procedure handle the message.
    int OnCreate(LPCREATESTRUCTW) { return static_cast<int>(Default()); }
    void OnDestroy() { Default(); }
    void OnPaint() { Default(); }
    void OnSize(UINT, int, int) { Default(); }
    void OnTimer(UINT_PTR) { Default(); }
    void OnMouseMsg(UINT, CPoint) { Default(); }
    void OnLButtonDown(UINT f, CPoint p) { OnMouseMsg(f, p); }
    void OnLButtonUp(UINT f, CPoint p) { OnMouseMsg(f, p); }
    void OnLButtonDblClk(UINT f, CPoint p) { OnMouseMsg(f, p); }
    void OnRButtonDown(UINT f, CPoint p) { OnMouseMsg(f, p); }
    void OnRButtonUp(UINT f, CPoint p) { OnMouseMsg(f, p); }
    void OnMouseMove(UINT f, CPoint p) { OnMouseMsg(f, p); }
    void OnKeyDown(UINT, UINT, UINT) { Default(); }
    void OnChar(UINT, UINT, UINT) { Default(); }
    void OnKillFocus(CWnd*) { Default(); }
    void OnCaptureChanged(CWnd*) { Default(); }
    void OnHScroll(UINT, UINT, CScrollBar*) { Default(); }
    void OnVScroll(UINT, UINT, CScrollBar*) { Default(); }
    BOOL OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
    HBRUSH OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
    BOOL OnMouseWheel(UINT, short, CPoint) { return static_cast<BOOL>(Default()); }
    void OnInitMenuPopup(CMenu*, UINT, BOOL) { Default(); }

protected:
    WNDPROC m_pfnSuper = nullptr;
    DECLARE_MESSAGE_MAP()

private:
    friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    struct Current
    {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    Current current_{};
};

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

class CScrollBar : public CWnd
{
};

// ---- Window-message entries ----
namespace Afx {
#define AFX_WM_THUNK(name, call)                                                                             \
    template <auto Fn> LRESULT name(CCmdTarget* t, UINT, WPARAM w, LPARAM l, void*)                          \
    {                                                                                                        \
        auto* self = static_cast<ClassOf<Fn>*>(t);                                                           \
        (void)w;                                                                                             \
        (void)l;                                                                                             \
        call;                                                                                                \
    }
AFX_WM_THUNK(Void, (self->*Fn)(); return 0)
AFX_WM_THUNK(Create, return (self->*Fn)(reinterpret_cast<LPCREATESTRUCTW>(l)))
AFX_WM_THUNK(Size,
             (self->*Fn)(static_cast<UINT>(w), static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l)));
             return 0)
AFX_WM_THUNK(Timer, (self->*Fn)(static_cast<UINT_PTR>(w)); return 0)
AFX_WM_THUNK(Mouse, (self->*Fn)(static_cast<UINT>(w), CPoint(l)); return 0)
AFX_WM_THUNK(Key, (self->*Fn)(static_cast<UINT>(w), LOWORD(l), HIWORD(l)); return 0)
AFX_WM_THUNK(Focus, (self->*Fn)(CWnd::FromHandle(reinterpret_cast<HWND>(w))); return 0)
AFX_WM_THUNK(Capture, (self->*Fn)(CWnd::FromHandle(reinterpret_cast<HWND>(l))); return 0)
// The control's object (a trackbar's or up-down's is no CScrollBar): as in MFC the pointer names
// the control, to be compared with a member or used as a CWnd, so it is passed without a downcast.
AFX_WM_THUNK(Scroll, (self->*Fn)(LOWORD(w), static_cast<short>(HIWORD(w)),
                                 reinterpret_cast<CScrollBar*>(CWnd::FromHandle(reinterpret_cast<HWND>(l))));
             return 0)
AFX_WM_THUNK(ScrollReflect, (self->*Fn)(LOWORD(w), static_cast<short>(HIWORD(w))); return 0)
AFX_WM_THUNK(Erase, return (self->*Fn)(CDC::FromHandle(reinterpret_cast<HDC>(w))))
AFX_WM_THUNK(Wheel, CPoint p(l); return (self->*Fn)(LOWORD(w), static_cast<short>(HIWORD(w)), p))
AFX_WM_THUNK(InitMenuPopup,
             (self->*Fn)(CMenu::FromHandle(reinterpret_cast<HMENU>(w)), LOWORD(l), HIWORD(l) != 0);
             return 0)
// WM_CTLCOLOR*: the control's kind comes as nCtlColor (wParam's high part is unused by Windows).
template <auto Fn> LRESULT CtlColor(CCmdTarget* t, UINT kind, WPARAM w, LPARAM l, void*)
{
    auto* self = static_cast<ClassOf<Fn>*>(t);
    return reinterpret_cast<LRESULT>((self->*Fn)(CDC::FromHandle(reinterpret_cast<HDC>(w)),
                                                 CWnd::FromHandle(reinterpret_cast<HWND>(l)), kind));
}
template <auto Fn> LRESULT CtlColorReflect(CCmdTarget* t, UINT kind, WPARAM w, LPARAM, void*)
{
    auto* self = static_cast<ClassOf<Fn>*>(t);
    return reinterpret_cast<LRESULT>((self->*Fn)(CDC::FromHandle(reinterpret_cast<HDC>(w)), kind));
}
#undef AFX_WM_THUNK
} // namespace Afx

// Every WM_CTLCOLOR* message dispatches through this one entry, with the kind of control.
#define WM_CTLCOLOR 0x0019
#ifndef CTLCOLOR_MSGBOX
#define CTLCOLOR_MSGBOX    0
#define CTLCOLOR_EDIT      1
#define CTLCOLOR_LISTBOX   2
#define CTLCOLOR_BTN       3
#define CTLCOLOR_DLG       4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC    6
#endif

#define AFX_ON_WM(msg, thunk, fn) {(UINT)(msg), 0, 0, 0, AfxSig_message, &Afx::thunk<&ThisClass::fn>},
#define ON_WM_CREATE()            AFX_ON_WM(WM_CREATE, Create, OnCreate)
#define ON_WM_DESTROY()           AFX_ON_WM(WM_DESTROY, Void, OnDestroy)
#define ON_WM_PAINT()             AFX_ON_WM(WM_PAINT, Void, OnPaint)
#define ON_WM_SIZE()              AFX_ON_WM(WM_SIZE, Size, OnSize)
#define ON_WM_TIMER()             AFX_ON_WM(WM_TIMER, Timer, OnTimer)
#define ON_WM_LBUTTONDOWN()       AFX_ON_WM(WM_LBUTTONDOWN, Mouse, OnLButtonDown)
#define ON_WM_LBUTTONUP()         AFX_ON_WM(WM_LBUTTONUP, Mouse, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK()     AFX_ON_WM(WM_LBUTTONDBLCLK, Mouse, OnLButtonDblClk)
#define ON_WM_RBUTTONDOWN()       AFX_ON_WM(WM_RBUTTONDOWN, Mouse, OnRButtonDown)
#define ON_WM_RBUTTONUP()         AFX_ON_WM(WM_RBUTTONUP, Mouse, OnRButtonUp)
#define ON_WM_MOUSEMOVE()         AFX_ON_WM(WM_MOUSEMOVE, Mouse, OnMouseMove)
#define ON_WM_KEYDOWN()           AFX_ON_WM(WM_KEYDOWN, Key, OnKeyDown)
#define ON_WM_CHAR()              AFX_ON_WM(WM_CHAR, Key, OnChar)
#define ON_WM_KILLFOCUS()         AFX_ON_WM(WM_KILLFOCUS, Focus, OnKillFocus)
#define ON_WM_CAPTURECHANGED()    AFX_ON_WM(WM_CAPTURECHANGED, Capture, OnCaptureChanged)
#define ON_WM_HSCROLL()           AFX_ON_WM(WM_HSCROLL, Scroll, OnHScroll)
#define ON_WM_VSCROLL()           AFX_ON_WM(WM_VSCROLL, Scroll, OnVScroll)
#define ON_WM_VSCROLL_REFLECT()   AFX_ON_WM(WM_REFLECT_BASE + WM_VSCROLL, ScrollReflect, VScroll)
#define ON_WM_HSCROLL_REFLECT()   AFX_ON_WM(WM_REFLECT_BASE + WM_HSCROLL, ScrollReflect, HScroll)
#define ON_WM_ERASEBKGND()        AFX_ON_WM(WM_ERASEBKGND, Erase, OnEraseBkgnd)
#define ON_WM_MOUSEWHEEL()        AFX_ON_WM(WM_MOUSEWHEEL, Wheel, OnMouseWheel)
#define ON_WM_INITMENUPOPUP()     AFX_ON_WM(WM_INITMENUPOPUP, InitMenuPopup, OnInitMenuPopup)
#define ON_WM_CTLCOLOR()          AFX_ON_WM(WM_CTLCOLOR, CtlColor, OnCtlColor)
#define ON_WM_CTLCOLOR_REFLECT()  AFX_ON_WM(WM_REFLECT_BASE + WM_CTLCOLOR, CtlColorReflect, CtlColor)

class CButton : public CWnd
{
    DECLARE_DYNAMIC(CButton)
public:
    BOOL Create(LPCWSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    int GetCheck() const { return static_cast<int>(::SendMessageW(m_hWnd, BM_GETCHECK, 0, 0)); }
    void SetCheck(int check) { ::SendMessageW(m_hWnd, BM_SETCHECK, check, 0); }
    // Owner-drawn buttons draw here: their parent reflects WM_DRAWITEM back to them.
    virtual void DrawItem(LPDRAWITEMSTRUCT) {}
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

// Updates each item of a popup menu about to open through target's update handlers (the
// WM_INITMENUPOPUP convention: a popup item through its submenu's first command, with
// m_pSubMenu set). With autoMenuEnable, items without an update handler are enabled exactly
// when a command handler exists.
void AfxUpdateMenuPopup(CCmdTarget* target, CMenu* popup, BOOL autoMenuEnable = TRUE);
