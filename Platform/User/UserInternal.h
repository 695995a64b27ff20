// Shared by the window system's sources: the calling thread, window lookups without the lock
// held across a window procedure, and the steps that several calls share.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Windows/WindowManager.h"

#include <memory>
#include <mutex>
#include <string>

namespace User {

using Lock = std::unique_lock<std::mutex>;

ULONG CurrentThreadId();
Sim::WindowManager& Manager();
BOOL Fail(DWORD error);

// Window procedure and owning thread of a live window (lock taken inside); false when gone.
bool ProcOf(HWND hwnd, WNDPROC* proc, ULONG* thread);
// Calls a window procedure in the calling thread.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Handles the sent messages waiting for the calling thread, one at a time (lock not held).
// Answers whether it handled one.
bool HandleOneSent(Sim::ThreadQueue& queue);

// Routes the oldest raw input event when no routed input waits anywhere; answers whether it did.
bool RouteOneRawInput();

// The show and position machinery shared by ShowWindow, SetWindowPos and creation.
BOOL SetWindowPosInternal(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
void ActivateWindow(HWND hwnd, bool byClick);
// Marks a window and, without WS_CLIPCHILDREN... (see Paint.cpp) as needing paint. Lock held.
void InvalidateLocked(Sim::Window& window, const RECT* rect, bool erase, bool children, bool frame);
// Invalidates a whole top-level tree (after a move, resize, show or hide). Lock held.
void InvalidateTree(Sim::Window& window);
// Wakes the thread that owns a window (it may have paint or timer work). Lock held; answers the
// event to set once the lock is released.
PKEVENT WakeOwnerLocked(Sim::Window& window);
// Ensures a top-level window's surface matches its size. Lock held.
void SyncSurface(Sim::Window& window);

// Draws a top-level window's frame, caption and menu bar (WM_NCPAINT's default).
void DrawNonClient(HWND hwnd);

// The dialog manager's pieces used by the message loop.
bool IsDialogWindow(HWND hwnd);

// Modal loops: run the calling thread's messages until `done` answers true.
template <class Done> void RunModalLoop(Done done);
void PumpOneOrWait();

// Scripted modal answers: pops the next answer of this kind (kind "" matches any), if any.
bool TakeAnswer(const char* kind, Sim::ScriptedAnswer* answer);
// Lets virtual time pass while the calling thread keeps dispatching its messages.
void RunMessagesFor(uint64_t duration);
// Gives a message to IsDialogMessage of the dialog it belongs to; answers whether it took it.
bool DispatchWithDialogs(MSG& msg);

std::string Narrow(const std::u16string& text);

// Gives a standard control its state record at WM_NCCREATE.
template <class State> void InstallControlState(HWND hwnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    if (Sim::Window* window = wm.Find(hwnd)) {
        window->control = std::make_unique<State>();
    }
}

// The font a control draws with (WM_SETFONT and WM_GETFONT of the standard controls).
void SetControlFont(HWND hwnd, HFONT font);
HFONT ControlFont(HWND hwnd);

template <class Done> void RunModalLoop(Done done)
{
    while (!done()) {
        PumpOneOrWait();
    }
}

} // namespace User
