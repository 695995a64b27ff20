// CWnd's bridge to Win32: the handle map, the framework's window procedure, message-map
// dispatch, command routing and the reflection of notifications to the controls that sent them.
#include "AfxWnd.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

std::mutex mapLock;
std::map<HWND, CWnd*>& Permanent()
{
    static std::map<HWND, CWnd*> map;
    return map;
}
// The CWnd whose window is being created on this thread: the framework's procedure attaches it
// at the window's first message, so WM_NCCREATE and WM_CREATE already reach its map.
thread_local CWnd* creating = nullptr;

const WCHAR kFrameworkClass[] = L"AfxWnd";

void RegisterFrameworkClass()
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (GetClassInfoExW(instance, kFrameworkClass, &wc)) {
        return;
    }
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = AfxWndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kFrameworkClass;
    RegisterClassExW(&wc);
}

} // namespace

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
IMPLEMENT_DYNAMIC(CButton, CWnd)

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd()
{
    if (m_hWnd != nullptr && FromHandlePermanent(m_hWnd) == this) {
        // As in the framework: a CWnd destroyed with its window still alive destroys the window.
        ::DestroyWindow(m_hWnd);
        Detach();
    }
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(mapLock);
    auto it = Permanent().find(hwnd);
    return it == Permanent().end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND hwnd)
{
    if (hwnd == nullptr) {
        return nullptr;
    }
    if (CWnd* w = FromHandlePermanent(hwnd)) {
        return w;
    }
    thread_local std::map<HWND, std::unique_ptr<CWnd>> temporary;
    auto& slot = temporary[hwnd];
    if (!slot) {
        slot = std::make_unique<CWnd>();
    }
    slot->m_hWnd = hwnd;
    return slot.get();
}

BOOL CWnd::Attach(HWND hwnd)
{
    if (hwnd == nullptr || m_hWnd != nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(mapLock);
    if (!Permanent().emplace(hwnd, this).second) {
        return FALSE;
    }
    m_hWnd = hwnd;
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND h = m_hWnd;
    if (h != nullptr) {
        std::lock_guard<std::mutex> guard(mapLock);
        auto it = Permanent().find(h);
        if (it != Permanent().end() && it->second == this) {
            Permanent().erase(it);
        }
    }
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassWindow(HWND hwnd)
{
    if (!Attach(hwnd)) {
        return FALSE;
    }
    WNDPROC old = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    if (old == nullptr) {
        Detach();
        return FALSE;
    }
    if (old != &AfxWndProc) {
        m_pfnSuper = old;
    }
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    HWND item = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
    return item != nullptr && SubclassWindow(item);
}

HWND CWnd::UnsubclassWindow()
{
    if (m_pfnSuper != nullptr) {
        ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
        m_pfnSuper = nullptr;
    }
    return Detach();
}

BOOL CWnd::PreCreateWindow(CREATESTRUCTW& cs)
{
    if (cs.lpszClass == nullptr) {
        RegisterFrameworkClass();
        cs.lpszClass = kFrameworkClass;
    }
    return TRUE;
}

BOOL CWnd::Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                  void* context)
{
    return CreateEx(0, className, windowName, style | WS_CHILD, rect.left, rect.top, rect.right - rect.left,
                    rect.bottom - rect.top, parent ? parent->m_hWnd : nullptr,
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), context);
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int cx,
                    int cy, HWND parent, HMENU idOrMenu, void* param)
{
    CREATESTRUCTW cs{};
    cs.dwExStyle = exStyle;
    cs.lpszClass = className;
    cs.lpszName = windowName;
    cs.style = static_cast<LONG>(style);
    cs.x = x, cs.y = y, cs.cx = cx, cs.cy = cy;
    cs.hwndParent = parent;
    cs.hMenu = idOrMenu;
    cs.hInstance = GetModuleHandleW(nullptr);
    cs.lpCreateParams = param;
    if (!PreCreateWindow(cs)) {
        PostNcDestroy();
        return FALSE;
    }
    creating = this;
    HWND hwnd =
        ::CreateWindowExW(cs.dwExStyle, cs.lpszClass, cs.lpszName, static_cast<DWORD>(cs.style), cs.x, cs.y,
                          cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
    creating = nullptr;
    if (hwnd == nullptr) {
        return FALSE;
    }
    // A window of another class (a control) has its messages routed here from now on.
    if (m_hWnd != hwnd && !SubclassWindow(hwnd)) {
        ::DestroyWindow(hwnd);
        return FALSE;
    }
    return TRUE;
}

BOOL CWnd::DestroyWindow()
{
    return m_hWnd != nullptr && ::DestroyWindow(m_hWnd);
}

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
    if (wnd == nullptr && creating != nullptr) {
        wnd = creating;
        creating = nullptr;
        wnd->Attach(hwnd);
    }
    if (wnd == nullptr) {
        return ::DefWindowProcW(hwnd, message, wParam, lParam);
    }
    CWnd::Current saved = wnd->current_;
    wnd->current_ = {message, wParam, lParam};
    LRESULT result = wnd->WindowProc(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // The window is gone: undo any subclassing, forget the handle, then the object's own end.
        wnd->current_ = saved;
        if (wnd->m_pfnSuper != nullptr) {
            ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(wnd->m_pfnSuper));
            wnd->m_pfnSuper = nullptr;
        }
        wnd->Detach();
        wnd->PostNcDestroy();
    } else if (CWnd::FromHandlePermanent(hwnd) == wnd) {
        // Only while still attached: a handler that destroyed the window may have freed the object.
        wnd->current_ = saved;
    }
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) {
        result = DefWindowProc(message, wParam, lParam);
    }
    return result;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_pfnSuper != nullptr) {
        return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    }
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default()
{
    return DefWindowProc(current_.message, current_.wParam, current_.lParam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (message == WM_COMMAND) {
        if (OnCommand(wParam, lParam)) {
            *result = 0;
            return TRUE;
        }
        return FALSE;
    }
    UINT key = message;
    UINT extra = 0;
    HWND child = nullptr;
    if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
        key = WM_CTLCOLOR;
        extra = message - WM_CTLCOLORMSGBOX;
        child = reinterpret_cast<HWND>(lParam);
    } else if (message == WM_DRAWITEM) {
        child = reinterpret_cast<LPDRAWITEMSTRUCT>(lParam)->hwndItem;
    } else if (message == WM_HSCROLL || message == WM_VSCROLL) {
        child = reinterpret_cast<HWND>(lParam);
    }
    // Notifications that come from a control are offered to the control first.
    if (child != nullptr) {
        CWnd* control = FromHandlePermanent(child);
        if (control != nullptr && control != this &&
            control->OnChildNotify(message, wParam, lParam, result)) {
            return TRUE;
        }
    }
    const AFX_MSGMAP_ENTRY* e = FindEntry(key, 0, 0, true);
    if (e == nullptr) {
        return FALSE;
    }
    *result = e->pfn(this, extra, wParam, lParam, nullptr);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const UINT id = LOWORD(wParam);
    HWND control = reinterpret_cast<HWND>(lParam);
    if (control == nullptr) {
        // A menu (high word 0) or an accelerator (high word 1): either way a plain command for
        // the ON_COMMAND handlers, never a notification code.
        return OnCmdMsg(id, CN_COMMAND, nullptr, nullptr);
    }
    CWnd* child = FromHandlePermanent(control);
    LRESULT ignored = 0;
    if (child != nullptr && child != this && child->OnChildNotify(WM_COMMAND, wParam, lParam, &ignored)) {
        return TRUE;
    }
    return OnCmdMsg(id, HIWORD(wParam), nullptr, nullptr);
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    return ReflectChildNotify(message, wParam, lParam, result);
}

BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (message == WM_COMMAND) {
        const AFX_MSGMAP_ENTRY* e = FindEntry(WM_REFLECT_BASE + WM_COMMAND, HIWORD(wParam), 0, true);
        if (e == nullptr) {
            return FALSE;
        }
        *result = e->pfn(this, LOWORD(wParam), wParam, lParam, nullptr);
        return TRUE;
    }
    UINT key = message;
    UINT extra = 0;
    if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
        key = WM_CTLCOLOR;
        extra = message - WM_CTLCOLORMSGBOX;
    }
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_REFLECT_BASE + key, 0, 0, true);
    if (e == nullptr) {
        return FALSE;
    }
    *result = e->pfn(this, extra, wParam, lParam, nullptr);
    return TRUE;
}

void CWnd::GetWindowText(CString& text) const
{
    int length = ::GetWindowTextLengthW(m_hWnd);
    LPWSTR buffer = text.GetBuffer(length + 1);
    ::GetWindowTextW(m_hWnd, buffer, length + 1);
    text.ReleaseBuffer();
}

void CWnd::ScreenToClient(LPRECT r) const
{
    ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<LPPOINT>(r), 2);
}

void CWnd::ClientToScreen(LPRECT r) const
{
    ::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<LPPOINT>(r), 2);
}

BOOL CButton::Create(LPCWSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id)
{
    return CWnd::Create(L"BUTTON", text, style, rect, parent, id);
}

BOOL CButton::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (message == WM_DRAWITEM) {
        DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
        *result = TRUE;
        return TRUE;
    }
    return CWnd::OnChildNotify(message, wParam, lParam, result);
}
