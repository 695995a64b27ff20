// Host-only hooks of the window system: tests and tools give mouse and keyboard input at screen
// coordinates, run a thread's messages, read any window's text and state, script the answers
// of message boxes, file dialogs and popup menus (and read what was shown), and save a window or
// the screen as PNG.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"

#include <string>
#include <vector>

namespace Platform {

// ---- Input (queued to the thread that owns the target window, as the system would) ----
void HostMouseMove(POINT screen, UINT keyFlags = 0);
// button: VK_LBUTTON, VK_RBUTTON or VK_MBUTTON, pressed or released at the cursor.
void HostMouseButton(UINT button, bool down);
// Moves there, presses and releases the button.
void HostClick(POINT screen, UINT button = VK_LBUTTON);
// Presses at `from`, moves in `steps` equal moves to `to`, releases there.
void HostDrag(POINT from, POINT to, int steps, UINT button = VK_LBUTTON);
// One wheel movement of `delta` (120 a notch) with the cursor at `screen`; it goes to the focus
// window (or the active window when none has the focus).
void HostWheel(POINT screen, int delta);
void HostKey(UINT vk, bool down);
// Presses and releases the keys that type `text` on a US keyboard.
void HostType(const std::u16string& text);
// Presses Ctrl/Shift/Alt as given, the key, then releases all.
void HostKeyCombo(UINT vk, bool ctrl, bool shift, bool alt);

// Runs the calling thread's messages (as a message loop with IsDialogMessage would) until its
// queue holds nothing due now. Answers the number of messages dispatched.
int HostPumpMessages();
// Lets `milliseconds` of virtual time pass while the calling thread runs its messages.
void HostRunMessagesFor(unsigned milliseconds);

// ---- Reading windows ----
std::u16string HostWindowText(HWND hwnd);
std::u16string HostClassName(HWND hwnd);
struct HostWindowState
{
    bool exists;
    bool visible; // this window and its ancestors
    bool enabled;
    bool focused;
    bool active;
    bool topmost;
    DWORD style;
    DWORD exStyle;
    RECT window; // screen coordinates
    RECT client; // screen coordinates
    int id;
    int check; // buttons: BST_*; -1 otherwise
};
HostWindowState HostGetWindowState(HWND hwnd);
// The first descendant of `parent` (any top-level window when null) with this text or class.
HWND HostFindWindow(HWND parent, const std::u16string& text, const std::u16string& className = u"");
// The screen point at the centre of a window's client area.
POINT HostCentreOf(HWND hwnd);

// ---- Modal UI a test scripts ----
// The next message box, file dialog or popup menu answers `answer` (IDOK, IDYES, ...; for a file
// dialog IDOK with `path` or IDCANCEL; for a popup menu the command id, 0 to dismiss) after
// running its modal loop for `delayMs` of virtual time. Kinds: "MessageBox", "GetOpenFileName",
// "GetSaveFileName", "TrackPopupMenu". Modal UI met without a scripted answer is a test error:
// the process stops with a report.
void HostScriptAnswer(const std::string& kind, int answer, const std::u16string& path = u"",
                      unsigned delayMs = 0);
struct HostModalRecord
{
    std::string kind;
    HWND owner;
    std::u16string text;    // message box text; menu: the items' texts, one a line
    std::u16string caption; // message box caption; file dialog: the filter
    UINT flags;
    int answer;
    std::u16string path;          // file dialogs; ShellExecute: the file
    POINT at;                     // popup menu: the point it was asked to open at (screen coordinates)
    std::vector<UINT> checkedIds; // popup menu: the ids of its checked items
};
std::vector<HostModalRecord> HostModalRecords();
void HostClearModalRecords();
// Chooses a command of a window's menu bar as a click through the menus would: WM_INITMENU and
// WM_INITMENUPOPUP to the window for the path's popups, then WM_COMMAND when the item is enabled.
// Answers false when no enabled item has that id.
bool HostChooseMenuCommand(HWND hwnd, UINT id);

// ---- Pixels ----
bool HostSaveWindowPng(HWND hwnd, const std::string& path);
bool HostSaveScreenPng(const std::string& path);
// A part of the screen (screen coordinates), with every visible top-level window on it.
bool HostSaveScreenAreaPng(const RECT& area, const std::string& path);
// One pixel of a window's client area as RGB(...); false outside or when it has no surface.
bool HostWindowPixel(HWND hwnd, int x, int y, COLORREF* colour);

} // namespace Platform
