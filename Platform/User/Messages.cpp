// Message queues: SendMessage (in the caller's thread for its own windows; across threads the
// receiver runs it inside its message retrieval while the sender waits, handling messages sent
// to itself meanwhile), PostMessage and PostThreadMessage, and GetMessage/PeekMessage, which
// return, in the documented order, sent messages (handled inside), posted messages, input,
// WM_QUIT, then the generated WM_PAINT and WM_TIMER (and WM_MOUSEHOVER) when nothing else waits.
#include "Platform/User/UserInternal.h"

#include "Sim/Core/Thread.h"

#include <algorithm>

namespace User {

ULONG CurrentThreadId()
{
    return Sim::RequireThread("window system").id;
}

Sim::WindowManager& Manager()
{
    return Sim::WindowManager::Get();
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

bool ProcOf(HWND hwnd, WNDPROC* proc, ULONG* thread)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    if (!window) {
        return false;
    }
    *proc = window->proc;
    *thread = window->threadId;
    return true;
}

LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc = nullptr;
    ULONG thread = 0;
    if (!ProcOf(hwnd, &proc, &thread) || !proc) {
        return 0;
    }
    return proc(hwnd, msg, wParam, lParam);
}

bool HandleOneSent(Sim::ThreadQueue& queue)
{
    Sim::WindowManager& wm = Manager();
    Sim::SentMessage* sent = nullptr;
    {
        Lock lock(wm.lock);
        if (queue.sent.empty()) {
            return false;
        }
        sent = queue.sent.front();
        queue.sent.pop_front();
        queue.inSend++;
    }
    LRESULT result = CallProc(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    PKEVENT senderWake = nullptr;
    {
        Lock lock(wm.lock);
        queue.inSend--;
        sent->result = result;
        sent->done = true;
        senderWake = &wm.QueueOf(sent->senderThread).wake;
    }
    Sim::WindowManager::Wake(senderWake);
    return true;
}

namespace {

uint64_t InterruptTime()
{
    return KeQueryInterruptTime();
}

void WaitOnQueue(Sim::ThreadQueue& queue, uint64_t deadline)
{
    if (deadline == UINT64_MAX) {
        KeWaitForSingleObject(&queue.wake, UserRequest, UserMode, FALSE, nullptr);
        return;
    }
    uint64_t now = InterruptTime();
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(deadline > now ? deadline - now : 0);
    KeWaitForSingleObject(&queue.wake, UserRequest, UserMode, FALSE, &timeout);
}

bool InRange(UINT msg, UINT low, UINT high)
{
    if (low == 0 && high == 0) {
        return true;
    }
    return msg >= low && msg <= high;
}

bool MatchesWindow(Sim::WindowManager& wm, HWND msgWindow, HWND filter)
{
    if (!filter) {
        return true;
    }
    if (filter == reinterpret_cast<HWND>(-1)) {
        return msgWindow == nullptr;
    }
    for (HWND current = msgWindow; current;) {
        if (current == filter) {
            return true;
        }
        Sim::Window* window = wm.Find(current);
        current = window && (window->style & WS_CHILD) ? window->parent : nullptr;
    }
    return false;
}

bool TakeFrom(Sim::WindowManager& wm, std::deque<MSG>& list, MSG* out, HWND filter, UINT low, UINT high,
              bool remove)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (InRange(it->message, low, high) && MatchesWindow(wm, it->hwnd, filter)) {
            *out = *it;
            if (remove) {
                list.erase(it);
            }
            return true;
        }
    }
    return false;
}

MSG Make(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Sim::WindowManager& wm = Manager();
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = static_cast<DWORD>(KeQueryInterruptTime() / 10000);
    m.pt = wm.cursor;
    return m;
}

// A WS_EX_TRANSPARENT window is painted after the siblings beneath it that wait to be painted
// (the extended style's page), so that what it leaves unpainted shows theirs: the first such
// sibling of this thread that is not transparent itself goes first.
HWND PaintFirst(Sim::WindowManager& wm, Sim::Window& window, ULONG me)
{
    if (!(window.exStyle & WS_EX_TRANSPARENT)) {
        return window.handle;
    }
    const std::vector<HWND>& siblings = wm.SiblingsOf(window);
    auto self = std::find(siblings.begin(), siblings.end(), window.handle);
    for (auto it = self == siblings.end() ? self : self + 1; it != siblings.end(); ++it) {
        Sim::Window* below = wm.Find(*it);
        if (below && !below->destroyed && below->threadId == me && below->needsPaint &&
            !(below->exStyle & WS_EX_TRANSPARENT) && wm.IsVisibleChain(*below)) {
            return below->handle;
        }
    }
    return window.handle;
}

// The paint and timer messages that a thread's queue generates when nothing else waits.
bool Generate(Sim::WindowManager& wm, ULONG me, MSG* out, HWND filter, UINT low, UINT high, bool remove,
              uint64_t* nextDeadline)
{
    if (InRange(WM_PAINT, low, high)) {
        for (auto& entry : wm.All()) {
            Sim::Window& window = *entry.second;
            if (window.destroyed || window.threadId != me || !window.needsPaint ||
                !MatchesWindow(wm, window.handle, filter)) {
                continue;
            }
            if (!wm.IsVisibleChain(window)) {
                continue;
            }
            HWND first = PaintFirst(wm, window, me);
            if (!MatchesWindow(wm, first, filter)) {
                first = window.handle;
            }
            *out = MSG{first, WM_PAINT, 0, 0, 0, wm.cursor};
            return true;
        }
    }
    uint64_t now = InterruptTime();
    if (InRange(WM_TIMER, low, high)) {
        for (auto& timer : wm.timers) {
            if (timer.threadId != me || !MatchesWindow(wm, timer.hwnd, filter)) {
                continue;
            }
            if (timer.due <= now) {
                *out = MSG{timer.hwnd,
                           WM_TIMER,
                           timer.id,
                           reinterpret_cast<LPARAM>(timer.proc),
                           static_cast<DWORD>(now / 10000),
                           wm.cursor};
                if (remove) {
                    // The next period counts from now: a late timer fires once, not in a burst.
                    timer.due = now + timer.period;
                }
                return true;
            }
            *nextDeadline = std::min(*nextDeadline, timer.due);
        }
    }
    if (InRange(WM_MOUSEHOVER, low, high)) {
        for (auto& entry : wm.All()) {
            Sim::Window& window = *entry.second;
            if (window.destroyed || window.threadId != me || !window.hoverArmed) {
                continue;
            }
            if (window.hoverDue <= now) {
                POINT client = wm.ClientOrigin(window);
                LPARAM pos = MAKELPARAM(wm.cursor.x - client.x, wm.cursor.y - client.y);
                *out = MSG{window.handle, WM_MOUSEHOVER, 0, pos, static_cast<DWORD>(now / 10000), wm.cursor};
                if (remove) {
                    window.hoverArmed = false;
                    window.trackFlags &= ~TME_HOVER;
                }
                return true;
            }
            *nextDeadline = std::min(*nextDeadline, window.hoverDue);
        }
    }
    return false;
}

bool Retrieve(MSG* out, HWND filter, UINT low, UINT high, UINT removeFlags, bool wait)
{
    Sim::WindowManager& wm = Manager();
    ULONG me = CurrentThreadId();
    Sim::ThreadQueue* queue = nullptr;
    {
        Lock lock(wm.lock);
        queue = &wm.QueueOf(me);
    }
    bool remove = (removeFlags & PM_REMOVE) != 0;
    for (;;) {
        if (HandleOneSent(*queue)) {
            continue;
        }
        RouteOneRawInput();
        uint64_t deadline = UINT64_MAX;
        {
            Lock lock(wm.lock);
            bool found = TakeFrom(wm, queue->posted, out, filter, low, high, remove) ||
                         TakeFrom(wm, queue->input, out, filter, low, high, remove);
            if (!found && queue->quit && InRange(WM_QUIT, low, high)) {
                *out = Make(nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0);
                if (remove) {
                    queue->quit = false;
                }
                found = true;
            }
            if (!found) {
                found = Generate(wm, me, out, filter, low, high, remove, &deadline);
            }
            if (found) {
                queue->last = *out;
                return true;
            }
        }
        if (!wait) {
            return false;
        }
        WaitOnQueue(*queue, deadline);
    }
}

} // namespace

void PumpOneOrWait()
{
    MSG msg;
    if (!Retrieve(&msg, nullptr, 0, 0, PM_REMOVE, true)) {
        return;
    }
    if (msg.message == WM_QUIT) {
        // A modal loop that meets WM_QUIT ends and puts it back for the outer loop.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
    }
    if (DispatchWithDialogs(msg)) {
        return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

void RunMessagesFor(uint64_t duration)
{
    // A thread timer of the calling thread marks the end; GetMessage waits for whatever falls due
    // first meanwhile (timers, hover, input, messages from other threads).
    UINT milliseconds = static_cast<UINT>(std::max<uint64_t>(duration / 10000, 1));
    UINT_PTR id = SetTimer(nullptr, 0, milliseconds, nullptr);
    for (;;) {
        MSG msg;
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (msg.message == WM_TIMER && !msg.hwnd && msg.wParam == id) {
            break;
        }
        if (!DispatchWithDialogs(msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    KillTimer(nullptr, id);
}

bool DispatchWithDialogs(MSG& msg)
{
    HWND dialog = msg.hwnd;
    while (dialog && !IsDialogWindow(dialog)) {
        dialog = GetParent(dialog);
    }
    return dialog && IsDialogMessageW(dialog, &msg);
}

} // namespace User

using namespace User;

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Sim::WindowManager& wm = Manager();
    ULONG me = CurrentThreadId();
    Sim::SentMessage sent{hWnd, Msg, wParam, lParam};
    sent.senderThread = me;
    Sim::ThreadQueue* mine = nullptr;
    PKEVENT receiverWake = nullptr;
    WNDPROC proc = nullptr;
    {
        Lock lock(wm.lock);
        wm.ReapEndedThreads();
        Sim::Window* window = wm.Require(hWnd, "SendMessageW");
        if (!window) {
            return 0;
        }
        if (window->threadId == me) {
            proc = window->proc;
        } else {
            Sim::ThreadQueue& receiver = wm.QueueOf(window->threadId);
            receiver.sent.push_back(&sent);
            receiverWake = &receiver.wake;
            mine = &wm.QueueOf(me);
        }
    }
    if (!receiverWake) {
        return proc ? proc(hWnd, Msg, wParam, lParam) : 0;
    }
    Sim::WindowManager::Wake(receiverWake);
    for (;;) {
        {
            Lock lock(wm.lock);
            if (sent.done) {
                return sent.result;
            }
        }
        // Messages sent to this thread meanwhile run now, so two threads sending to each other
        // do not deadlock.
        if (HandleOneSent(*mine)) {
            continue;
        }
        KeWaitForSingleObject(&mine->wake, UserRequest, UserMode, FALSE, nullptr);
    }
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Sim::WindowManager& wm = Manager();
    MSG msg = Make(hWnd, Msg, wParam, lParam);
    PKEVENT wake = nullptr;
    {
        Lock lock(wm.lock);
        ULONG thread = CurrentThreadId();
        wm.ReapEndedThreads();
        if (hWnd) {
            Sim::Window* window = wm.Require(hWnd, "PostMessageW");
            if (!window) {
                return FALSE;
            }
            thread = window->threadId;
        }
        wake = wm.PostLocked(thread, msg, false);
    }
    Sim::WindowManager::Wake(wake);
    return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Sim::WindowManager& wm = Manager();
    MSG msg = Make(nullptr, Msg, wParam, lParam);
    PKEVENT wake = nullptr;
    {
        Lock lock(wm.lock);
        // A thread has a queue once it has called the window system.
        if (!wm.FindQueue(idThread)) {
            SetLastError(1444); // ERROR_INVALID_THREAD_ID
            return FALSE;
        }
        wake = wm.PostLocked(idThread, msg, false);
    }
    Sim::WindowManager::Wake(wake);
    return TRUE;
}

void PostQuitMessage(int nExitCode)
{
    Sim::WindowManager& wm = Manager();
    PKEVENT wake = nullptr;
    {
        Lock lock(wm.lock);
        Sim::ThreadQueue& queue = wm.QueueOf(CurrentThreadId());
        queue.quit = true;
        queue.quitCode = nExitCode;
        wake = &queue.wake;
    }
    Sim::WindowManager::Wake(wake);
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (!lpMsg) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (!lpMsg) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Retrieve(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg, false) ? TRUE : FALSE;
}

BOOL WaitMessage()
{
    MSG msg;
    Retrieve(&msg, nullptr, 0, 0, PM_NOREMOVE, true);
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* lpMsg)
{
    if (!lpMsg) {
        return 0;
    }
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
        return 0;
    }
    if (!lpMsg->hwnd) {
        return 0;
    }
    WNDPROC proc = nullptr;
    ULONG thread = 0;
    if (!ProcOf(lpMsg->hwnd, &proc, &thread)) {
        SetLastError(1400);
        return 0;
    }
    if (thread != CurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    LRESULT result = proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
    if (lpMsg->message == WM_PAINT) {
        // A WM_PAINT handler that leaves the window invalid would be called forever: Windows
        // validates it then, as the default handling would.
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(lpMsg->hwnd);
        if (window && window->needsPaint && !window->inPaint) {
            window->needsPaint = false;
            window->needsErase = false;
            window->needsFrame = false;
        }
    }
    return result;
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

BOOL InSendMessage()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return wm.QueueOf(CurrentThreadId()).inSend > 0;
}

LONG GetMessageTime()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return static_cast<LONG>(wm.QueueOf(CurrentThreadId()).last.time);
}

DWORD GetMessagePos()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    POINT pt = wm.QueueOf(CurrentThreadId()).last.pt;
    return static_cast<DWORD>(MAKELONG(pt.x, pt.y));
}

// ---- Timers ----------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    Sim::WindowManager& wm = Manager();
    PKEVENT wake = nullptr;
    UINT_PTR id = nIDEvent;
    {
        Lock lock(wm.lock);
        ULONG thread = CurrentThreadId();
        if (hWnd) {
            Sim::Window* window = wm.Require(hWnd, "SetTimer");
            if (!window) {
                return 0;
            }
            if (window->threadId != thread) {
                SetLastError(ERROR_ACCESS_DENIED);
                return 0;
            }
        }
        // The documented clamp: below USER_TIMER_MINIMUM counts as the minimum.
        uint64_t period =
            static_cast<uint64_t>(std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM)) * 10000;
        if (!hWnd) {
            // A thread timer gets an identifier of its own.
            static UINT_PTR nextThreadTimer = 0x7FF0;
            id = ++nextThreadTimer;
        }
        uint64_t due = KeQueryInterruptTime() + period;
        bool replaced = false;
        for (auto& timer : wm.timers) {
            if (timer.hwnd == hWnd && timer.id == id && timer.threadId == thread) {
                timer.period = period;
                timer.due = due;
                timer.proc = lpTimerFunc;
                replaced = true;
            }
        }
        if (!replaced) {
            wm.timers.push_back({hWnd, id, thread, period, due, lpTimerFunc});
        }
        wake = &wm.QueueOf(thread).wake;
    }
    Sim::WindowManager::Wake(wake);
    return hWnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    ULONG thread = CurrentThreadId();
    auto it = std::find_if(wm.timers.begin(), wm.timers.end(), [&](const Sim::Timer& t) {
        return t.hwnd == hWnd && t.id == uIDEvent && (hWnd || t.threadId == thread);
    });
    if (it == wm.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER); // no such timer
        return FALSE;
    }
    wm.timers.erase(it);
    return TRUE;
}
