// Window classes and windows: registration, creation and destruction with their documented
// messages, the tree (parents, owners, children in z-order), text, IDs, window longs and props.
//
// Creation sends, as CreateWindowEx's documentation and the messages' pages give them:
// WM_GETMINMAXINFO (top-level windows), WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, then WM_SIZE and
// WM_MOVE, WM_PARENTNOTIFY to the parent of a child, and the show messages when WS_VISIBLE is set.
// Destruction hides a visible window, sends WM_DESTROY to it and then to its children as they
// are destroyed, and WM_NCDESTROY after its children are gone (the WM_DESTROY and WM_NCDESTROY
// pages).
#include "Platform/User/UserInternal.h"

#include "Sim/Core/Process.h"
#include "Sim/Core/Thread.h"
#include "Sim/Windows/Controls.h"

#include <algorithm>
#include <cstring>

using namespace User;

namespace {

std::u16string ClassNameOf(LPCWSTR name, Sim::WindowManager& wm, Sim::WindowClass** byAtom)
{
    *byAtom = nullptr;
    if (IS_INTRESOURCE(name)) {
        *byAtom = wm.FindClassAtom(static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name)));
        return {};
    }
    return Sim::FromWide(name);
}

ATOM Register(const WNDCLASSEXW& info)
{
    if (!info.lpszClassName || !info.lpfnWndProc || info.cbWndExtra < 0 || info.cbClsExtra < 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    std::u16string name = Sim::FromWide(info.lpszClassName);
    Sim::WindowClass* existing = wm.FindClass(name, info.hInstance);
    if (existing && !existing->system && existing->instance == info.hInstance) {
        Fail(1410); // ERROR_CLASS_ALREADY_EXISTS
        return 0;
    }
    auto cls = std::make_unique<Sim::WindowClass>();
    cls->name = name;
    cls->style = info.style;
    cls->proc = info.lpfnWndProc;
    cls->classExtra = info.cbClsExtra;
    cls->windowExtra = info.cbWndExtra;
    cls->instance = info.hInstance;
    cls->icon = info.hIcon;
    cls->cursor = info.hCursor;
    cls->background = info.hbrBackground;
    cls->menuName = info.lpszMenuName;
    return wm.AddClass(std::move(cls));
}

HWND RootOf(Sim::WindowManager& wm, HWND hwnd)
{
    Sim::Window* window = wm.Find(hwnd);
    while (window && (window->style & WS_CHILD) && window->parent) {
        window = wm.Find(window->parent);
    }
    return window ? window->handle : nullptr;
}

void DestroyTree(HWND hwnd)
{
    SendMessageW(hwnd, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hwnd);
        if (window) {
            children = window->children;
        }
        // Owned top-level windows go with their owner.
        for (auto& entry : wm.All()) {
            if (!entry.second->destroyed && !entry.second->destroying && entry.second->owner == hwnd) {
                children.push_back(entry.first);
            }
        }
    }
    for (HWND child : children) {
        DestroyWindow(child);
    }
    SendMessageW(hwnd, WM_NCDESTROY, 0, 0);
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    if (window) {
        wm.Forget(*window);
    }
}

} // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx)
{
    if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Register(*lpwcx);
}

ATOM RegisterClassW(const WNDCLASSW* lpWndClass)
{
    if (!lpWndClass) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW info{sizeof(WNDCLASSEXW),      lpWndClass->style,         lpWndClass->lpfnWndProc,
                     lpWndClass->cbClsExtra,   lpWndClass->cbWndExtra,    lpWndClass->hInstance,
                     lpWndClass->hIcon,        lpWndClass->hCursor,       lpWndClass->hbrBackground,
                     lpWndClass->lpszMenuName, lpWndClass->lpszClassName, nullptr};
    return Register(info);
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::WindowClass* byAtom = nullptr;
    std::u16string name = ClassNameOf(lpClassName, wm, &byAtom);
    if (byAtom) {
        name = byAtom->name;
    }
    if (!wm.RemoveClass(name, hInstance)) {
        return Fail(1411); // ERROR_CLASS_DOES_NOT_EXIST or a window of it remains
    }
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::WindowClass* cls = nullptr;
    std::u16string name = ClassNameOf(lpszClass, wm, &cls);
    if (!cls) {
        cls = wm.FindClass(name, hInstance);
    }
    if (!cls || !lpwcx) {
        return Fail(1411);
    }
    *lpwcx = WNDCLASSEXW{sizeof(WNDCLASSEXW), cls->style,    cls->proc, cls->classExtra,
                         cls->windowExtra,    cls->instance, cls->icon, cls->cursor,
                         cls->background,     cls->menuName, lpszClass, nullptr};
    return TRUE;
}

BOOL GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass)
{
    WNDCLASSEXW info{};
    if (!lpWndClass || !GetClassInfoExW(hInstance, lpClassName, &info)) {
        return FALSE;
    }
    *lpWndClass =
        WNDCLASSW{info.style, info.lpfnWndProc, info.cbClsExtra,    info.cbWndExtra,   info.hInstance,
                  info.hIcon, info.hCursor,     info.hbrBackground, info.lpszMenuName, info.lpszClassName};
    return TRUE;
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetClassNameW");
    if (!window) {
        return 0;
    }
    return Sim::CopyOut(window->cls->name, lpClassName, nMaxCount);
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                     LPVOID lpParam)
{
    Sim::Process& process = Sim::RequireUserProcess("CreateWindowExW");
    Sim::WindowManager& wm = Manager();
    HWND hwnd = nullptr;
    bool child = (dwStyle & WS_CHILD) != 0;
    // The desktop as parent of a top-level window means no owner.
    if (hWndParent == GetDesktopWindow() && !child) {
        hWndParent = nullptr;
    }
    {
        Lock lock(wm.lock);
        Sim::WindowClass* cls = nullptr;
        std::u16string name = ClassNameOf(lpClassName, wm, &cls);
        if (!cls) {
            cls = wm.FindClass(name, hInstance);
        }
        if (!cls) {
            Fail(1407); // ERROR_CANNOT_FIND_WND_CLASS
            return nullptr;
        }
        Sim::Window* parent = nullptr;
        if (hWndParent && hWndParent != HWND_MESSAGE) {
            parent = wm.Find(hWndParent);
            if (!parent) {
                Fail(1400);
                return nullptr;
            }
        } else if (child) {
            Fail(1406); // ERROR_TLW_WITH_WSCHILD: a child needs a parent
            return nullptr;
        }
        auto window = std::make_unique<Sim::Window>();
        window->cls = cls;
        window->proc = cls->proc;
        window->style = dwStyle;
        window->exStyle = dwExStyle;
        if (!child) {
            // Overlapped windows always have a caption and a border (CreateWindowEx's remarks).
            if (!(dwStyle & WS_POPUP)) {
                window->style |= WS_CAPTION | WS_CLIPSIBLINGS;
            }
            window->exStyle |= (window->style & WS_CAPTION) == WS_CAPTION ? WS_EX_WINDOWEDGE : 0;
            window->menu = hMenu;
            // A parent given to a top-level window is its owner (its root, as documented).
            window->owner = parent ? RootOf(wm, parent->handle) : nullptr;
        } else {
            window->parent = parent->handle;
            window->id = reinterpret_cast<UINT_PTR>(hMenu);
        }
        window->instance = hInstance;
        window->text = Sim::FromWide(lpWindowName);
        window->extra.assign(static_cast<size_t>(cls->windowExtra), 0);
        window->threadId = CurrentThreadId();
        window->process = &process;
        window->style &= ~WS_VISIBLE; // shown after WM_CREATE
        // Default position and size for overlapped windows (CW_USEDEFAULT).
        static int cascade = 0;
        if (!child && X == CW_USEDEFAULT) {
            X = 64 + 24 * (cascade % 8);
            Y = 64 + 24 * (cascade % 8);
            ++cascade;
        } else if (X == CW_USEDEFAULT) {
            X = Y = 0;
        }
        if (!child && nWidth == CW_USEDEFAULT) {
            nWidth = 800;
            nHeight = 600;
        } else if (nWidth == CW_USEDEFAULT) {
            nWidth = nHeight = 0;
        }
        window->rect = {X, Y, X + nWidth, Y + nHeight};
        window->normalRect = window->rect;
        Sim::Window& added = wm.Add(std::move(window));
        hwnd = added.handle;
        auto& siblings = wm.SiblingsOf(added);
        if (!child && (dwExStyle & WS_EX_TOPMOST)) {
            siblings.insert(siblings.begin(), hwnd);
        } else if (!child) {
            // Below the topmost band, on top of the others.
            auto it = std::find_if(siblings.begin(), siblings.end(), [&](HWND h) {
                Sim::Window* w = wm.Find(h);
                return !w || !(w->exStyle & WS_EX_TOPMOST);
            });
            siblings.insert(it, hwnd);
        } else {
            // A new child goes below its siblings, so the z-order is the creation order (a
            // dialog's Tab order is its template's order).
            siblings.push_back(hwnd);
        }
    }
    CREATESTRUCTW cs{
        lpParam,      hInstance,   hMenu,    hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
        lpWindowName, lpClassName, dwExStyle};
    if (!child) {
        MINMAXINFO info{};
        info.ptMaxSize = {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        info.ptMaxTrackSize = info.ptMaxSize;
        info.ptMinTrackSize = {GetSystemMetrics(SM_CXMIN), GetSystemMetrics(SM_CYMIN)};
        SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    }
    if (!SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    {
        Lock lock(wm.lock);
        if (Sim::Window* window = wm.Find(hwnd)) {
            window->created = true;
        }
    }
    RECT calc{X, Y, X + nWidth, Y + nHeight};
    SendMessageW(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&calc));
    if (SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (!IsWindow(hwnd)) {
        return nullptr;
    }
    RECT client{};
    GetClientRect(hwnd, &client);
    {
        Lock lock(wm.lock);
        if (Sim::Window* window = wm.Find(hwnd)) {
            window->clientSize = {client.right, client.bottom};
        }
    }
    SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    POINT origin{0, 0};
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hwnd);
        if (window) {
            RECT edges = wm.NonClient(*window);
            origin = {window->rect.left + edges.left, window->rect.top + edges.top};
        }
    }
    SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
    if (child && !(dwExStyle & WS_EX_NOPARENTNOTIFY)) {
        SendMessageW(hWndParent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, reinterpret_cast<UINT_PTR>(hMenu)),
                     reinterpret_cast<LPARAM>(hwnd));
    }
    if (dwStyle & WS_VISIBLE) {
        ShowWindow(hwnd, child ? SW_SHOWNA : SW_SHOW);
    }
    return IsWindow(hwnd) ? hwnd : nullptr;
}

BOOL DestroyWindow(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    bool visible = false;
    bool child = false;
    HWND parent = nullptr;
    UINT_PTR id = 0;
    bool notify = false;
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "DestroyWindow");
        if (!window) {
            return FALSE;
        }
        if (window->threadId != CurrentThreadId()) {
            return Fail(ERROR_ACCESS_DENIED); // only the owning thread destroys a window
        }
        if (window->destroying) {
            return TRUE;
        }
        window->destroying = true;
        visible = (window->style & WS_VISIBLE) != 0;
        child = (window->style & WS_CHILD) != 0;
        parent = window->parent;
        id = window->id;
        notify = child && !(window->exStyle & WS_EX_NOPARENTNOTIFY);
    }
    if (notify) {
        SendMessageW(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_DESTROY, id), reinterpret_cast<LPARAM>(hWnd));
    }
    if (visible) {
        SetWindowPosInternal(hWnd, nullptr, 0, 0, 0, 0,
                             SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    HWND nextActive = nullptr;
    bool wasActive = false;
    {
        Lock lock(wm.lock);
        wasActive = !child && wm.active == hWnd;
        if (wasActive) {
            // The owner, else the next visible top-level window, becomes active.
            Sim::Window* window = wm.Find(hWnd);
            if (window && window->owner && wm.Find(window->owner)) {
                nextActive = window->owner;
            } else {
                for (HWND top : wm.TopLevel()) {
                    Sim::Window* other = wm.Find(top);
                    if (top != hWnd && other && (other->style & WS_VISIBLE) && !other->destroying) {
                        nextActive = top;
                        break;
                    }
                }
            }
        }
    }
    if (wasActive) {
        if (nextActive) {
            ActivateWindow(nextActive, false);
        } else {
            SendMessageW(hWnd, WM_NCACTIVATE, FALSE, 0);
            SendMessageW(hWnd, WM_ACTIVATE, WA_INACTIVE, 0);
            SendMessageW(hWnd, WM_ACTIVATEAPP, FALSE, 0);
            Lock lock(wm.lock);
            wm.active = nullptr;
        }
    }
    {
        HWND focus = nullptr;
        {
            Lock lock(wm.lock);
            focus = wm.focus;
        }
        if (focus && (focus == hWnd || IsChild(hWnd, focus))) {
            SendMessageW(focus, WM_KILLFOCUS, 0, 0);
            Lock lock(wm.lock);
            wm.focus = nullptr;
        }
        HWND capture = GetCapture();
        if (capture && (capture == hWnd || IsChild(hWnd, capture))) {
            ReleaseCapture();
        }
    }
    DestroyTree(hWnd);
    return TRUE;
}

BOOL IsWindow(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    wm.ReapEndedThreads();
    return wm.Find(hWnd) != nullptr;
}

BOOL IsChild(HWND hWndParent, HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hWnd);
    while (window && (window->style & WS_CHILD) && window->parent) {
        if (window->parent == hWndParent) {
            return TRUE;
        }
        window = wm.Find(window->parent);
    }
    return FALSE;
}

HWND GetParent(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetParent");
    if (!window) {
        return nullptr;
    }
    // A child's parent; a popup's owner (GetParent's documented answer); else none.
    if (window->style & WS_CHILD) {
        return window->parent;
    }
    return (window->style & WS_POPUP) ? window->owner : nullptr;
}

HWND SetParent(HWND hWndChild, HWND hWndNewParent)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWndChild, "SetParent");
    Sim::Window* parent = hWndNewParent ? wm.Require(hWndNewParent, "SetParent") : nullptr;
    if (!window || (hWndNewParent && !parent)) {
        return nullptr;
    }
    HWND old = window->parent;
    auto& siblings = wm.SiblingsOf(*window);
    siblings.erase(std::remove(siblings.begin(), siblings.end(), hWndChild), siblings.end());
    window->parent = hWndNewParent;
    wm.SiblingsOf(*window).insert(wm.SiblingsOf(*window).begin(), hWndChild);
    return old ? old : GetDesktopWindow();
}

HWND GetDesktopWindow()
{
    // The desktop is not a window of ours: a fixed handle that names the whole screen.
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10004));
}

HWND GetAncestor(HWND hwnd, UINT gaFlags)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hwnd, "GetAncestor");
    if (!window) {
        return nullptr;
    }
    switch (gaFlags) {
    case GA_PARENT:
        return window->parent ? window->parent : GetDesktopWindow();
    case GA_ROOT:
        return RootOf(wm, hwnd);
    case GA_ROOTOWNER: {
        HWND root = RootOf(wm, hwnd);
        Sim::Window* current = wm.Find(root);
        while (current && current->owner && wm.Find(current->owner)) {
            current = wm.Find(current->owner);
        }
        return current ? current->handle : nullptr;
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

HWND GetWindow(HWND hWnd, UINT uCmd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetWindow");
    if (!window) {
        return nullptr;
    }
    if (uCmd == GW_CHILD) {
        return window->children.empty() ? nullptr : window->children.front();
    }
    if (uCmd == GW_OWNER) {
        return window->owner;
    }
    auto& siblings = wm.SiblingsOf(*window);
    auto it = std::find(siblings.begin(), siblings.end(), hWnd);
    switch (uCmd) {
    case GW_HWNDFIRST:
        return siblings.front();
    case GW_HWNDLAST:
        return siblings.back();
    case GW_HWNDNEXT:
        return (it == siblings.end() || it + 1 == siblings.end()) ? nullptr : *(it + 1);
    case GW_HWNDPREV:
        return (it == siblings.begin() || it == siblings.end()) ? nullptr : *(it - 1);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

HWND GetTopWindow(HWND hWnd)
{
    if (!hWnd) {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        return wm.TopLevel().empty() ? nullptr : wm.TopLevel().front();
    }
    return GetWindow(hWnd, GW_CHILD);
}

BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    std::vector<HWND> list;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        list = wm.TopLevel();
    }
    for (HWND hwnd : list) {
        if (IsWindow(hwnd) && !lpEnumFunc(hwnd, lParam)) {
            return FALSE;
        }
    }
    return TRUE;
}

namespace {

void CollectChildren(Sim::WindowManager& wm, HWND hwnd, std::vector<HWND>& out)
{
    Sim::Window* window = wm.Find(hwnd);
    if (!window) {
        return;
    }
    for (HWND child : window->children) {
        out.push_back(child);
        CollectChildren(wm, child, out);
    }
}

} // namespace

BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    std::vector<HWND> list;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        CollectChildren(wm, hWndParent, list);
    }
    for (HWND hwnd : list) {
        if (IsWindow(hwnd) && !lpEnumFunc(hwnd, lParam)) {
            return FALSE;
        }
    }
    return TRUE;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::WindowClass* byAtom = nullptr;
    std::u16string cls = lpClassName ? ClassNameOf(lpClassName, wm, &byAtom) : std::u16string();
    std::u16string upper = Sim::UpperCase(cls);
    std::u16string title = Sim::FromWide(lpWindowName);
    for (HWND hwnd : wm.TopLevel()) {
        Sim::Window* window = wm.Find(hwnd);
        if (!window) {
            continue;
        }
        bool classMatch = !lpClassName || (byAtom ? window->cls == byAtom : window->cls->name == upper);
        bool titleMatch = !lpWindowName || window->text == title;
        if (classMatch && titleMatch) {
            return hwnd;
        }
    }
    return nullptr;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetWindowThreadProcessId");
    if (!window) {
        return 0;
    }
    if (lpdwProcessId) {
        *lpdwProcessId = window->process->Id();
    }
    return window->threadId;
}
