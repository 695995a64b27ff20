// Shared by the window system's tests: a machine with a user process whose thread the test
// acts as, and a window class whose procedure records the messages it receives.
#pragma once

#include <windows.h>

#include "Platform/Win32/WinUserHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace WindowTests {

struct Logged
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

// The messages the recorder class received, in order; handlers a test installs per message.
class Recorder
{
public:
    static Recorder& Get();
    void Clear();
    std::vector<Logged> Log();
    // The messages of one window, filtered to those in `interesting` when it is not empty.
    std::vector<UINT> Messages(HWND hwnd, const std::vector<UINT>& interesting = {});
    void Handle(UINT message, std::function<LRESULT(HWND, WPARAM, LPARAM)> handler);
    void Add(const Logged& entry);
    bool Handler(UINT message, std::function<LRESULT(HWND, WPARAM, LPARAM)>* handler);

private:
    std::mutex lock_;
    std::vector<Logged> log_;
    std::map<UINT, std::function<LRESULT(HWND, WPARAM, LPARAM)>> handlers_;
};

LRESULT CALLBACK RecorderProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Registers the class "Recorder" (CS_DBLCLKS, white background) in the current process.
void RegisterRecorder();

class WindowTest : public ::testing::Test
{
protected:
    WindowTest();
    ~WindowTest() override;

    HWND TopLevel(DWORD style = WS_OVERLAPPEDWINDOW, RECT rect = {100, 100, 500, 400}, DWORD exStyle = 0);
    HWND Child(HWND parent, int id, RECT rect, DWORD style = WS_CHILD | WS_VISIBLE);
    // One pixel of a window's client area as drawn (the check fails outside it).
    COLORREF Pixel(HWND hwnd, int x, int y);

    Sim::Machine machine;
    Sim::Process& process;
    Sim::ProcessScope scope;
};

// An in-memory dialog template (DLGTEMPLATEEX), built item by item.
class TemplateBuilder
{
public:
    TemplateBuilder(DWORD style, short x, short y, short cx, short cy, const std::u16string& title,
                    const std::u16string& font = u"MS Shell Dlg", WORD pointSize = 8);
    // cls: 0x0080 Button, 0x0081 Edit, 0x0082 Static, 0x0085 ComboBox (or a class name).
    TemplateBuilder& Item(WORD cls, DWORD style, short x, short y, short cx, short cy, WORD id,
                          const std::u16string& text = u"");
    TemplateBuilder& Item(const std::u16string& cls, DWORD style, short x, short y, short cx, short cy,
                          WORD id, const std::u16string& text = u"");
    LPCDLGTEMPLATEW Get();

private:
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> items_;
    WORD count_ = 0;
    std::vector<uint8_t> header_;
};

} // namespace WindowTests
