// The window manager's bookkeeping: handles, trees, classes, queues and the monitors.
#include "Sim/Windows/WindowManager.h"
#include "Sim/Windows/Controls.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Core/Thread.h"

#include <algorithm>

namespace Sim {

// The queue's wake event is a synchronization event that starts unsignalled, so each KeSetEvent
// releases one wait and then resets itself.
ThreadQueue::ThreadQueue(ULONG id) : threadId(id)
{
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
}

// The machine argument is not used. The monitors are listed before the system classes are
// registered, and the primary monitor comes first in the list.
WindowManager::WindowManager(Machine&)
{
    // The primary monitor at (0,0) and a second one to its left, so that windows there have
    // negative screen coordinates. The work area leaves a 40-pixel task bar at the bottom.
    monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
    monitors.push_back({{-1280, 56, 0, 1080}, {-1280, 56, 0, 1080}, false});
    RegisterSystemClasses(*this);
}

WindowManager::~WindowManager() = default;

WindowManager& WindowManager::Get()
{
    // Resolves through the current machine, so each machine has its own window manager.
    return Machine::Current().Service<WindowManager>();
}

Window* WindowManager::Find(HWND hwnd)
{
    // A handle that was never issued and one still mapped but marked destroyed both give null, so
    // callers see no difference between them.
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || it->second->destroyed) {
        return nullptr;
    }
    return it->second.get();
}

// The second argument is ignored. On failure it also sets the calling thread's last error, but it
// still returns null, so callers must test the result.
Window* WindowManager::Require(HWND hwnd, const char*)
{
    Window* window = Find(hwnd);
    if (!window) {
        RequireThread("window system").lastError = 1400; // ERROR_INVALID_WINDOW_HANDLE
    }
    return window;
}

Window& WindowManager::Add(std::unique_ptr<Window> window)
{
    // Handles come from a counter that only grows by 4. For example, a counter at 0x10000 gives
    // 0x10000 and then 0x10004, so a handle is never issued twice.
    window->handle = reinterpret_cast<HWND>(nextHandle_);
    nextHandle_ += 4;
    Window& added = *window;
    windows_[added.handle] = std::move(window);
    return added;
}

void WindowManager::Forget(Window& window)
{
    // The window is unlinked first, while its parent can still be found. SiblingsOf falls back to
    // the top-level list when the parent is gone.
    auto& siblings = SiblingsOf(window);
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window.handle), siblings.end());
    window.destroyed = true;
    // Its timers and any posted or input messages aimed at it are dropped, so no later dispatch
    // names the dead handle.
    timers.erase(
        std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == window.handle; }),
        timers.end());
    for (auto& queue : queues_) {
        auto& posted = queue.second->posted;
        posted.erase(std::remove_if(posted.begin(), posted.end(),
                                    [&](const MSG& msg) { return msg.hwnd == window.handle; }),
                     posted.end());
        auto& input = queue.second->input;
        input.erase(std::remove_if(input.begin(), input.end(),
                                   [&](const MSG& msg) { return msg.hwnd == window.handle; }),
                    input.end());
    }
    if (focus == window.handle) {
        focus = nullptr;
    }
    if (active == window.handle) {
        active = nullptr;
    }
    if (capture == window.handle) {
        capture = nullptr;
    }
    if (hover == window.handle) {
        hover = nullptr;
    }
    // The window must still be in windows_. Moving it to dead_ keeps the Window object alive, so
    // the reference passed in and any others held by callers stay valid after this call.
    auto it = windows_.find(window.handle);
    dead_.push_back(std::move(it->second));
    windows_.erase(it);
}

void WindowManager::ReapEndedThreads()
{
    // Handles are gathered first and forgotten afterwards, because Forget erases from windows_ and
    // would invalidate the loop's iterator.
    std::vector<HWND> ended;
    std::map<ULONG, bool> running;
    Kernel& kernel = Machine::Current().GetKernel();
    for (auto& entry : windows_) {
        ULONG id = entry.second->threadId;
        auto it = running.find(id);
        if (it == running.end()) {
            // ThreadRunning is asked once per thread id. The map remembers the answer for that
            // thread's other windows.
            it = running.emplace(id, kernel.ThreadRunning(id)).first;
        }
        if (!it->second) {
            ended.push_back(entry.first);
        }
    }
    for (HWND hwnd : ended) {
        // A window may already be gone by the time its turn comes, for example if an earlier
        // Forget already removed it.
        if (Window* window = Find(hwnd)) {
            Forget(*window);
        }
    }
    // Timers of ended threads are removed even when they name no window, or a window that was
    // already gone.
    for (auto& entry : running) {
        if (!entry.second) {
            timers.erase(std::remove_if(timers.begin(), timers.end(),
                                        [&](const Timer& t) { return t.threadId == entry.first; }),
                         timers.end());
        }
    }
}

// This uses windows_ directly rather than Find, so a parent marked destroyed but still mapped is
// still used. Only a missing parent, or no parent at all, falls back to topLevel_.
std::vector<HWND>& WindowManager::SiblingsOf(const Window& window)
{
    if (window.parent) {
        auto it = windows_.find(window.parent);
        if (it != windows_.end()) {
            return it->second->children;
        }
    }
    return topLevel_;
}

RECT WindowManager::NonClient(const Window& window)
{
    RECT edges{0, 0, 0, 0};
    int frame = 0;
    // Only one frame kind counts, in the order thick, then dialog, then border. The client or
    // static edge is added on top of it, and the X metric is used for all four sides.
    if (window.style & WS_THICKFRAME) {
        frame = GetSystemMetrics(SM_CXFRAME);
    } else if ((window.style & WS_DLGFRAME) || (window.exStyle & WS_EX_DLGMODALFRAME)) {
        frame = GetSystemMetrics(SM_CXDLGFRAME);
    } else if (window.style & WS_BORDER) {
        frame = GetSystemMetrics(SM_CXBORDER);
    }
    if (window.exStyle & WS_EX_CLIENTEDGE) {
        frame += GetSystemMetrics(SM_CXEDGE);
    } else if (window.exStyle & WS_EX_STATICEDGE) {
        frame += GetSystemMetrics(SM_CXBORDER);
    }
    edges = {frame, frame, frame, frame};
    // WS_CAPTION is two bits, so both must be set. For example, a WS_OVERLAPPEDWINDOW window gets
    // the thick frame on every side plus a caption height on top.
    if ((window.style & WS_CAPTION) == WS_CAPTION) {
        edges.top += (window.exStyle & WS_EX_TOOLWINDOW) ? GetSystemMetrics(SM_CYSMCAPTION)
                                                         : GetSystemMetrics(SM_CYCAPTION);
    }
    // A menu bar adds height only for non-child windows.
    if (!(window.style & WS_CHILD) && window.menu) {
        edges.top += GetSystemMetrics(SM_CYMENU);
    }
    return edges;
}

POINT WindowManager::WindowOrigin(const Window& window)
{
    // A child's rect is relative to its parent's client area. Recursing through ClientOrigin up
    // the chain gives screen coordinates, and a top-level rect already is one.
    POINT origin{window.rect.left, window.rect.top};
    if (window.parent) {
        Window* parent = Find(window.parent);
        if (parent) {
            POINT base = ClientOrigin(*parent);
            origin.x += base.x;
            origin.y += base.y;
        }
    }
    return origin;
}

POINT WindowManager::ClientOrigin(const Window& window)
{
    POINT origin = WindowOrigin(window);
    RECT edges = NonClient(window);
    return {origin.x + edges.left, origin.y + edges.top};
}

RECT WindowManager::ClientRectOf(const Window& window)
{
    RECT edges = NonClient(window);
    LONG width = window.rect.right - window.rect.left - edges.left - edges.right;
    LONG height = window.rect.bottom - window.rect.top - edges.top - edges.bottom;
    // Sizes are clamped at zero. For example, a window 10 pixels tall with 4-pixel frames and a
    // 20-pixel caption gives 10-24-4 = -18 and so becomes 0.
    return {0, 0, std::max<LONG>(width, 0), std::max<LONG>(height, 0)};
}

Window& WindowManager::TopLevelOf(Window& window)
{
    // The walk stops at a parent that cannot be found, and that window is treated as the top.
    Window* current = &window;
    while (current->parent) {
        Window* parent = Find(current->parent);
        if (!parent) {
            break;
        }
        current = parent;
    }
    return *current;
}

bool WindowManager::IsVisibleChain(const Window& window)
{
    const Window* current = &window;
    while (current) {
        if (!(current->style & WS_VISIBLE)) {
            return false;
        }
        current = current->parent ? Find(current->parent) : nullptr;
    }
    return true;
}

bool WindowManager::IsEnabledChain(const Window& window)
{
    const Window* current = &window;
    while (current) {
        if (current->style & WS_DISABLED) {
            return false;
        }
        // Unlike the visibility walk, this one stops at the first non-child window, so an owned
        // popup is not disabled by its owner.
        current = (current->style & WS_CHILD) && current->parent ? Find(current->parent) : nullptr;
    }
    return true;
}

namespace {

bool Inside(const RECT& rect, POINT point)
{
    // The right and bottom edges are excluded, so windows that touch do not both claim the same
    // pixel.
    return point.x >= rect.left && point.x < rect.right && point.y >= rect.top && point.y < rect.bottom;
}

// Statics without SS_NOTIFY and group boxes answer WM_NCHITTEST with HTTRANSPARENT: the mouse
// reaches the window below them.
bool MouseTransparent(const Window& window)
{
    if (window.cls->name == u"STATIC") {
        return !(window.style & SS_NOTIFY);
    }
    return window.cls->name == u"BUTTON" && (window.style & BS_TYPEMASK) == BS_GROUPBOX;
}

} // namespace

HWND WindowManager::HitTest(POINT screen, bool* inClient)
{
    *inClient = false;
    // Top-level windows are tried in list order, and the first one that contains the point wins.
    for (HWND top : topLevel_) {
        Window* window = Find(top);
        if (!window || !(window->style & WS_VISIBLE)) {
            continue;
        }
        POINT origin = WindowOrigin(*window);
        RECT bounds{origin.x, origin.y, origin.x + window->rect.right - window->rect.left,
                    origin.y + window->rect.bottom - window->rect.top};
        if (!Inside(bounds, screen)) {
            continue;
        }
        // Descend into the child under the point, topmost first.
        Window* hit = window;
        for (;;) {
            POINT client = ClientOrigin(*hit);
            RECT clientRect = ClientRectOf(*hit);
            OffsetRect(&clientRect, client.x, client.y);
            // A point inside the window but outside its client area is a non-client hit on that
            // window. Its children are not searched.
            if (!Inside(clientRect, screen)) {
                *inClient = false;
                return hit->handle;
            }
            Window* next = nullptr;
            // Children earlier in the list win. Hidden children and mouse-transparent children are
            // skipped, so the point falls through to whatever lies beneath them.
            for (HWND child : hit->children) {
                Window* candidate = Find(child);
                if (!candidate || !(candidate->style & WS_VISIBLE) || MouseTransparent(*candidate)) {
                    continue;
                }
                RECT childRect = candidate->rect;
                OffsetRect(&childRect, client.x, client.y);
                if (Inside(childRect, screen)) {
                    next = candidate;
                    break;
                }
            }
            if (!next) {
                *inClient = true;
                return hit->handle;
            }
            hit = next;
        }
    }
    return nullptr;
}

WindowClass* WindowManager::FindClass(const std::u16string& name, HINSTANCE instance)
{
    // The match ignores case for ASCII letters only. A class of the exact instance is returned at
    // once; otherwise the last system or CS_GLOBALCLASS class with that name is used, or null if
    // there is none.
    std::u16string key = UpperCase(name);
    WindowClass* global = nullptr;
    for (auto& cls : classes_) {
        if (cls->name != key) {
            continue;
        }
        if (cls->instance == instance) {
            return cls.get();
        }
        if (cls->system || (cls->style & CS_GLOBALCLASS)) {
            global = cls.get();
        }
    }
    return global;
}

WindowClass* WindowManager::FindClassAtom(ATOM atom)
{
    for (auto& cls : classes_) {
        if (cls->atom == atom) {
            return cls.get();
        }
    }
    return nullptr;
}

ATOM WindowManager::AddClass(std::unique_ptr<WindowClass> cls)
{
    // The name is stored in upper case so FindClass can compare it directly. Nothing rejects a
    // second class with the same name.
    cls->name = UpperCase(cls->name);
    cls->atom = nextAtom_++;
    classes_.push_back(std::move(cls));
    return classes_.back()->atom;
}

bool WindowManager::RemoveClass(const std::u16string& name, HINSTANCE instance)
{
    std::u16string key = UpperCase(name);
    for (auto it = classes_.begin(); it != classes_.end(); ++it) {
        // System classes are never removed. A class is also kept, with false returned, while any
        // window in windows_ still uses it.
        if ((*it)->name == key && (*it)->instance == instance && !(*it)->system) {
            for (auto& entry : windows_) {
                if (entry.second->cls == it->get()) {
                    return false; // a window of the class still exists
                }
            }
            classes_.erase(it);
            return true;
        }
    }
    return false;
}

ThreadQueue& WindowManager::QueueOf(ULONG threadId)
{
    // The queue is created on first use. FindQueue is the lookup that never creates one.
    auto& queue = queues_[threadId];
    if (!queue) {
        queue = std::make_unique<ThreadQueue>(threadId);
    }
    return *queue;
}

ThreadQueue* WindowManager::FindQueue(ULONG threadId)
{
    auto it = queues_.find(threadId);
    return it == queues_.end() ? nullptr : it->second.get();
}

bool WindowManager::InputPending() const
{
    // Only input messages count here; posted messages do not.
    for (auto& queue : queues_) {
        if (!queue.second->input.empty()) {
            return true;
        }
    }
    return false;
}

std::vector<PKEVENT> WindowManager::AllQueueEvents()
{
    std::vector<PKEVENT> events;
    for (auto& queue : queues_) {
        // Each queue sits behind a unique_ptr, so these event pointers stay valid when the map
        // grows.
        events.push_back(&queue.second->wake);
    }
    return events;
}

PKEVENT WindowManager::PostLocked(ULONG threadId, const MSG& msg, bool input)
{
    // The wake event is returned rather than set here, so the caller decides when to call Wake.
    ThreadQueue& queue = QueueOf(threadId);
    (input ? queue.input : queue.posted).push_back(msg);
    return &queue.wake;
}

void WindowManager::Wake(PKEVENT event)
{
    // A null event is ignored.
    if (event) {
        KeSetEvent(event, 0, FALSE);
    }
}

HMENU WindowManager::NewMenuHandle()
{
    // Menu and accelerator handles each use their own counter, stepping by 4 in the same way as
    // window handles.
    HMENU handle = reinterpret_cast<HMENU>(nextMenu_);
    nextMenu_ += 4;
    return handle;
}

HACCEL WindowManager::NewAccelHandle()
{
    HACCEL handle = reinterpret_cast<HACCEL>(nextAccel_);
    nextAccel_ += 4;
    return handle;
}

std::u16string UpperCase(const std::u16string& text)
{
    std::u16string upper = text;
    for (auto& c : upper) {
        if (c >= u'a' && c <= u'z') {
            // Only a to z change; every other code unit is copied as it is.
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return upper;
}

std::u16string FromWide(LPCWSTR text)
{
    std::u16string result;
    if (text) {
        // A null pointer gives an empty string.
        for (size_t i = 0; text[i]; ++i) {
            result.push_back(static_cast<char16_t>(text[i]));
        }
    }
    return result;
}

std::u16string FromWide(LPCWSTR text, size_t length)
{
    std::u16string result;
    // Exactly `length` code units are copied, including any zeros among them.
    for (size_t i = 0; text && i < length; ++i) {
        result.push_back(static_cast<char16_t>(text[i]));
    }
    return result;
}

int CopyOut(const std::u16string& text, LPWSTR buffer, int count)
{
    if (!buffer || count <= 0) {
        return 0;
    }
    // At most count-1 characters are copied and a terminator is always written. For example, with
    // count 5 and "window", "wind" and a zero are written and 4 is returned.
    int n = std::min<int>(static_cast<int>(text.size()), count - 1);
    for (int i = 0; i < n; ++i) {
        buffer[i] = static_cast<WCHAR>(text[i]);
    }
    buffer[n] = 0;
    return n;
}

} // namespace Sim

namespace Sim {

HBRUSH WindowManager::SysColorBrush(int index)
{
    // The first request for an index creates the brush under the manager's lock, and later
    // requests return the same handle.
    std::lock_guard<std::mutex> guard(lock);
    auto it = sysBrushes_.find(index);
    if (it != sysBrushes_.end()) {
        return it->second;
    }
    // The system's brushes live as long as the machine's window manager.
    HBRUSH brush = CreateSolidBrush(GetSysColor(index));
    sysBrushes_[index] = brush;
    return brush;
}

} // namespace Sim
