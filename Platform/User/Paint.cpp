// Painting by invalidation: each window keeps an update rectangle; the owning thread's queue
// answers WM_PAINT while one is pending (after every other message, as the GetMessage page
// gives), BeginPaint sends WM_NCPAINT when the frame needs drawing and WM_ERASEBKGND when the
// background must be erased (the BeginPaint and WM_ERASEBKGND pages), and validates the window.
// UpdateWindow sends WM_PAINT at once when the update region is not empty (its page).
//
// InvalidateRect marks the window alone: its children are repainted only through RedrawWindow
// with RDW_ALLCHILDREN, or when their own area changes, as on Windows.
#include "Platform/User/UserInternal.h"
#include "Platform/User/WindowSurface.h"

#include <algorithm>

using namespace User;

namespace User {

// Callers hold wm.lock. The area is clipped to the client rectangle, and an empty result adds no
// update area. A pending update grows by union, and the erase request stays set until it is
// consumed. A frame request marks the window for painting even when no client area was added.
void InvalidateLocked(Sim::Window& window, const RECT* rect, bool erase, bool children, bool frame)
{
    Sim::WindowManager& wm = Manager();
    RECT client = wm.ClientRectOf(window);
    RECT area = client;
    if (rect) {
        IntersectRect(&area, rect, &client);
    }
    if (!IsRectEmpty(&area)) {
        if (window.needsPaint && !IsRectEmpty(&window.update)) {
            UnionRect(&window.update, &window.update, &area);
        } else {
            window.update = area;
        }
        window.needsPaint = true;
        window.needsErase = window.needsErase || erase;
    }
    if (frame) {
        window.needsFrame = true;
        window.needsPaint = true;
    }
    if (!children) {
        return;
    }
    for (HWND child : window.children) {
        Sim::Window* c = wm.Find(child);
        if (!c || !(c->style & WS_VISIBLE)) {
            continue;
        }
        // The area is moved into the child's client coordinates: first by the child's origin in
        // c->rect, then by its non-client edges. For example, child {10,10,110,60} with 2-pixel
        // edges turns {0,0,50,50} into {-12,-12,38,38}. That meets childWindow {-2,-2,98,48}, so
        // the child is invalidated.
        RECT local = area;
        OffsetRect(&local, -c->rect.left, -c->rect.top);
        RECT edges = wm.NonClient(*c);
        OffsetRect(&local, -edges.left, -edges.top);
        RECT childWindow{-edges.left, -edges.top, c->rect.right - c->rect.left - edges.left,
                         c->rect.bottom - c->rect.top - edges.top};
        RECT hit;
        if (IntersectRect(&hit, &local, &childWindow)) {
            // Recursion passes children=true, so a request with RDW_ALLCHILDREN reaches every
            // visible descendant and not only direct children.
            InvalidateLocked(*c, &local, erase, true, frame);
        }
    }
}

void InvalidateTree(Sim::Window& window)
{
    // Invalidates the whole client, erase and frame for the window and all its visible
    // descendants.
    InvalidateLocked(window, nullptr, true, true, true);
}

PKEVENT WakeOwnerLocked(Sim::Window& window)
{
    // Returns the owning thread's event without signalling it. Callers signal it after dropping
    // wm.lock.
    return &Manager().QueueOf(window.threadId).wake;
}

} // namespace User

HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint)
{
    if (!lpPaint) {
        return nullptr;
    }
    Sim::WindowManager& wm = Manager();
    bool frame = false;
    bool erase = false;
    RECT update{};
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "BeginPaint");
        if (!window) {
            return nullptr;
        }
        frame = window->needsFrame;
        erase = window->needsErase;
        // rcPaint is empty when only the frame was pending.
        update = window->needsPaint ? window->update : RECT{0, 0, 0, 0};
        window->needsPaint = false;
        window->needsErase = false;
        window->needsFrame = false;
        window->update = {0, 0, 0, 0};
        window->inPaint = true;
    }
    if (frame) {
        SendMessageW(hWnd, WM_NCPAINT, 1, 0);
    }
    HDC dc = CreateWindowDc(hWnd, &update, false);
    *lpPaint = PAINTSTRUCT{};
    lpPaint->hdc = dc;
    lpPaint->rcPaint = update;
    lpPaint->fErase = FALSE;
    if (erase) {
        // fErase stays TRUE when the window did not erase its background.
        lpPaint->fErase = SendMessageW(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
    }
    return dc;
}

BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint)
{
    if (lpPaint && lpPaint->hdc) {
        // The DC is released before the lock is taken. The call returns TRUE even when the window
        // is gone.
        ReleaseWindowDc(lpPaint->hdc);
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hWnd);
    if (window) {
        window->inPaint = false;
    }
    return TRUE;
}

BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase)
{
    return RedrawWindow(hWnd, lpRect, nullptr, RDW_INVALIDATE | (bErase ? RDW_ERASE : 0));
}

BOOL ValidateRect(HWND hWnd, const RECT* lpRect)
{
    return RedrawWindow(hWnd, lpRect, nullptr, RDW_VALIDATE);
}

BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN, UINT flags)
{
    Sim::WindowManager& wm = Manager();
    PKEVENT wake = nullptr;
    {
        Lock lock(wm.lock);
        Sim::Window* window = nullptr;
        // A null window covers every top-level tree whatever the flags are, and it returns at
        // once, so RDW_UPDATENOW has no effect there.
        if (!hWnd) {
            // The whole screen: every top-level window.
            for (HWND top : wm.TopLevel()) {
                if (Sim::Window* w = wm.Find(top)) {
                    InvalidateTree(*w);
                    Sim::WindowManager::Wake(nullptr);
                }
            }
            return TRUE;
        }
        window = wm.Require(hWnd, "RedrawWindow");
        if (!window) {
            return FALSE;
        }
        if (flags & RDW_INVALIDATE) {
            InvalidateLocked(*window, lprcUpdate, (flags & RDW_ERASE) != 0, (flags & RDW_ALLCHILDREN) != 0,
                             (flags & RDW_FRAME) != 0);
            wake = WakeOwnerLocked(*window);
        }
        if (flags & RDW_VALIDATE) {
            RECT client = wm.ClientRectOf(*window);
            RECT area = client;
            if (lprcUpdate) {
                IntersectRect(&area, lprcUpdate, &client);
            }
            RECT covered;
            UnionRect(&covered, &area, &window->update);
            // Validating clears the window only when no rectangle is given or the given area
            // covers the whole pending update. For example, an update of {0,0,100,100} validated
            // with {0,0,50,100} stays pending. needsFrame is never cleared here.
            if (!lprcUpdate || EqualRect(&covered, &area)) {
                window->needsPaint = false;
                window->needsErase = false;
                window->update = {0, 0, 0, 0};
            }
        }
    }
    // Signalled after the lock is released. wake stays null unless RDW_INVALIDATE was given.
    Sim::WindowManager::Wake(wake);
    if (flags & RDW_UPDATENOW) {
        UpdateWindow(hWnd);
    }
    return TRUE;
}

BOOL UpdateWindow(HWND hWnd)
{
    bool paint = false;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "UpdateWindow");
        if (!window) {
            return FALSE;
        }
        // Only a window whose whole parent chain is visible is painted.
        paint = window->needsPaint && wm.IsVisibleChain(*window);
    }
    if (paint) {
        SendMessageW(hWnd, WM_PAINT, 0, 0);
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hWnd);
        // Clears the flags when no paint is in progress, so a WM_PAINT handler that skipped
        // BeginPaint does not leave the window pending. The update rectangle itself is not cleared
        // here.
        if (window && !window->inPaint) {
            window->needsPaint = window->needsErase = window->needsFrame = false;
        }
    }
    return TRUE;
}

BOOL GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase)
{
    bool erase = false;
    BOOL pending = FALSE;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "GetUpdateRect");
        if (!window) {
            return FALSE;
        }
        // A frame-only request does not count, because pending needs a non-empty update rectangle.
        pending = window->needsPaint && !IsRectEmpty(&window->update);
        if (lpRect) {
            *lpRect = pending ? window->update : RECT{0, 0, 0, 0};
        }
        erase = bErase && pending && window->needsErase;
        if (erase) {
            // Cleared before sending, so a later BeginPaint does not ask for a second erase.
            window->needsErase = false;
        }
    }
    if (erase) {
        HDC dc = GetDC(hWnd);
        SendMessageW(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        ReleaseDC(hWnd, dc);
    }
    return pending;
}

HDC GetDC(HWND hWnd)
{
    return CreateWindowDc(hWnd, nullptr, false);
}

HDC GetWindowDC(HWND hWnd)
{
    // The true argument asks for a DC that covers the whole window, frame included, unlike GetDC.
    return CreateWindowDc(hWnd, nullptr, true);
}

int ReleaseDC(HWND, HDC hDC)
{
    // Returns 1 only when the DC was known and released. The window argument is ignored.
    return hDC && ReleaseWindowDc(hDC) ? 1 : 0;
}
