// The simulated machine's window manager: the window classes, every window with its tree and
// z-order, each thread's message queue (sent, posted and input messages, the quit flag), the
// timers, focus, activation and capture, menus and accelerator tables, and the two monitors.
// One lock guards it all; it is never held while a window procedure runs or a platform wait is
// made, so a procedure may call back into the window system and other threads may post.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Sim {

class Process;

// A control's own state, kept in its window record (Window::control).
struct ControlState
{
    virtual ~ControlState() = default;
};

struct WindowClass
{
    std::u16string name; // upper-cased for lookups
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int classExtra = 0;
    int windowExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    LPCWSTR menuName = nullptr;
    bool system = false;
};

struct Window
{
    HWND handle = nullptr;
    WindowClass* cls = nullptr;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr; // null for top-level windows
    HWND owner = nullptr;
    UINT_PTR id = 0;      // child windows
    HMENU menu = nullptr; // top-level windows: the menu bar
    HINSTANCE instance = nullptr;
    std::u16string text;
    RECT rect{};       // window rectangle in the parent's client coordinates (screen for top-level)
    SIZE clientSize{}; // the client size last reported by WM_SIZE
    std::vector<uint8_t> extra;
    LONG_PTR userData = 0;
    ULONG threadId = 0;
    Process* process = nullptr;
    std::vector<HWND> children; // z-order, topmost first
    bool created = false;       // WM_NCCREATE answered
    bool destroying = false;
    bool destroyed = false;

    // Paint state: the update rectangle in client coordinates (a rectangle, not a region).
    bool needsPaint = false;
    bool needsErase = false;
    bool needsFrame = false;
    RECT update{};
    bool inPaint = false;

    UINT showCmd = SW_SHOWNORMAL;
    RECT normalRect{};
    bool maximized = false;
    bool minimized = false;
    std::map<std::u16string, HANDLE> props;
    HFONT font = nullptr;
    std::shared_ptr<void> surface; // top-level windows: the pixels they are drawn into
    std::unique_ptr<ControlState> control;
    // Mouse tracking (TrackMouseEvent).
    DWORD trackFlags = 0;
    uint64_t hoverDue = 0;
    bool hoverArmed = false;
};

// One SendMessage in flight to another thread.
struct SentMessage
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
    ULONG senderThread = 0;
};

struct ThreadQueue
{
    explicit ThreadQueue(ULONG id);
    ULONG threadId;
    KEVENT wake; // set whenever something arrives
    std::deque<SentMessage*> sent;
    std::deque<MSG> posted;
    std::deque<MSG> input;
    bool quit = false;
    int quitCode = 0;
    MSG last{};         // the last message retrieved (GetMessageTime/GetMessagePos)
    int inSend = 0;     // depth of cross-thread sends being handled
    int modalDepth = 0; // nested modal loops (dialogs, message boxes, menus)
};

struct Timer
{
    HWND hwnd;
    UINT_PTR id;
    ULONG threadId;
    uint64_t period; // 100 ns
    uint64_t due;    // interrupt time
    TIMERPROC proc;
    bool pending = false; // a WM_TIMER was generated and not yet retrieved
};

struct MenuItem
{
    UINT type = MFT_STRING; // MFT_STRING or MFT_SEPARATOR
    UINT state = 0;         // MFS_GRAYED, MFS_CHECKED, MFS_DEFAULT
    UINT id = 0;
    HMENU subMenu = nullptr;
    std::u16string text;
    ULONG_PTR data = 0;
};

struct Menu
{
    bool popup = false;
    std::vector<MenuItem> items;
};

// Mouse and keyboard input as it arrives, before it is routed to a window.
struct RawInput
{
    enum Kind
    {
        Move,
        Button,
        Wheel,
        Key,
    } kind = Move;
    POINT point{};
    UINT code = 0; // the button or virtual key
    bool down = false;
    int delta = 0;
};

struct Monitor
{
    RECT rect;
    RECT work;
    bool primary;
};

// The record of one message box, file dialog, popup menu or shell request (host hooks read them).
struct ModalRecord
{
    std::string kind; // "MessageBox", "GetOpenFileName", "GetSaveFileName", "TrackPopupMenu", "ShellExecute"
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT flags = 0;
    int answer = 0;
    std::u16string path;
    POINT at = {0, 0};            // popup menu: where it was asked to open (screen)
    std::vector<UINT> checkedIds; // popup menu: the ids of its checked items
};

struct ScriptedAnswer
{
    std::string kind;
    int answer = 0;
    std::u16string path; // file dialogs
    uint64_t delay = 0;  // virtual time the modal loop runs before it answers
};

class WindowManager : public MachineService
{
public:
    explicit WindowManager(Machine& machine);
    ~WindowManager() override;

    static WindowManager& Get();

    std::mutex lock;

    // ---- Windows (lock held) ----
    Window* Find(HWND hwnd);                        // live windows only
    Window* Require(HWND hwnd, const char* caller); // sets ERROR_INVALID_WINDOW_HANDLE when absent
    Window& Add(std::unique_ptr<Window> window);
    void Forget(Window& window);
    // Forgets the windows of threads that have ended: Windows destroys a thread's windows when
    // the thread ends (no messages can reach them any more). Called at safe points, lock held.
    void ReapEndedThreads();
    std::vector<HWND>& SiblingsOf(const Window& window); // parent's children or the top-level list
    std::vector<HWND>& TopLevel() { return topLevel_; }
    const std::map<HWND, std::unique_ptr<Window>>& All() const { return windows_; }
    // Screen position of a window's top-left corner and of its client area.
    POINT WindowOrigin(const Window& window);
    POINT ClientOrigin(const Window& window);
    RECT ClientRectOf(const Window& window); // in client coordinates
    RECT NonClient(const Window& window);    // thickness of each side
    Window& TopLevelOf(Window& window);
    bool IsVisibleChain(const Window& window);
    bool IsEnabledChain(const Window& window);
    // The deepest visible window at a screen point, and its hit-test area (client or not).
    HWND HitTest(POINT screen, bool* inClient);

    // ---- Classes (lock held) ----
    WindowClass* FindClass(const std::u16string& name, HINSTANCE instance);
    WindowClass* FindClassAtom(ATOM atom);
    ATOM AddClass(std::unique_ptr<WindowClass> cls);
    bool RemoveClass(const std::u16string& name, HINSTANCE instance);

    // ---- Queues ----
    ThreadQueue& QueueOf(ULONG threadId); // lock held; created on first use
    ThreadQueue* FindQueue(ULONG threadId);
    // Posts to a thread's queue and wakes it. Lock held; the wake happens after unlock through
    // the returned event (call WakeQueue with it).
    PKEVENT PostLocked(ULONG threadId, const MSG& msg, bool input);
    static void Wake(PKEVENT event);

    // ---- Timers (lock held) ----
    std::vector<Timer> timers;

    // ---- Focus, activation, capture, cursor (one desktop, one input state) ----
    HWND focus = nullptr;
    HWND active = nullptr;
    HWND capture = nullptr;
    HWND hover = nullptr; // the window the cursor was last over
    POINT cursor{0, 0};
    BYTE keys[256] = {};
    uint64_t lastClickTime = 0;
    HWND lastClickWindow = nullptr;
    UINT lastClickButton = 0;
    std::deque<RawInput> rawInput;
    // Whether a thread's queue holds routed input not yet retrieved.
    bool InputPending() const;
    std::vector<PKEVENT> AllQueueEvents();

    // ---- Menus and accelerators (lock held) ----
    std::map<HMENU, Menu> menus;
    std::map<HACCEL, std::vector<ACCEL>> accelerators;
    HMENU NewMenuHandle();
    HACCEL NewAccelHandle();

    // ---- Clipboard (lock held) ----
    struct Clipboard
    {
        ULONG openThread = 0; // 0: closed
        HWND openWindow = nullptr;
        HWND owner = nullptr;
        bool emptiedWithoutWindow = false;         // SetClipboardData fails until closed
        std::map<UINT, std::vector<uint8_t>> data; // the bytes of each format, as set
        std::vector<HANDLE> release;               // the opener's blocks, freed when it closes
    } clipboard;

    // ---- Monitors ----
    std::vector<Monitor> monitors;

    // ---- Modal UI that a test scripts and reads ----
    std::deque<ScriptedAnswer> answers;
    std::vector<ModalRecord> records;

    HBRUSH SysColorBrush(int index);

private:
    std::map<HWND, std::unique_ptr<Window>> windows_;
    std::vector<std::unique_ptr<Window>> dead_;
    std::vector<HWND> topLevel_; // z-order, topmost first
    std::vector<std::unique_ptr<WindowClass>> classes_;
    std::map<ULONG, std::unique_ptr<ThreadQueue>> queues_;
    uintptr_t nextHandle_ = 0x10010;
    ATOM nextAtom_ = 0xC000;
    uintptr_t nextMenu_ = 0x20010;
    uintptr_t nextAccel_ = 0x30010;
    std::map<int, HBRUSH> sysBrushes_;
};

// Upper-cased copy of a UTF-16 string (class names compare without case).
std::u16string UpperCase(const std::u16string& text);
std::u16string FromWide(LPCWSTR text);
std::u16string FromWide(LPCWSTR text, size_t length);
// Copies a string into a caller's buffer of `count` characters, truncated and terminated;
// answers the characters copied.
int CopyOut(const std::u16string& text, LPWSTR buffer, int count);

} // namespace Sim
