// Messages between threads: SendMessage runs in the receiving thread's message retrieval while
// the sender waits (and handles what is sent to it meanwhile); posted and thread messages arrive
// in order; WM_QUIT ends the loop.
#include "WindowTestSupport.h"

using namespace WindowTests;

namespace {

struct UiThread
{
    HANDLE ready = nullptr;
    HWND hwnd = nullptr;
    DWORD threadId = 0;
    int exitCode = -1;
    std::vector<UINT> threadMessages;
};

DWORD WINAPI RunUi(LPVOID parameter)
{
    auto* ui = static_cast<UiThread*>(parameter);
    ui->threadId = GetCurrentThreadId();
    ui->hwnd = CreateWindowExW(0, L"Recorder", L"ui", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                               nullptr, nullptr);
    SetEvent(ui->ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        if (!msg.hwnd) {
            ui->threadMessages.push_back(msg.message);
        }
        DispatchMessageW(&msg);
    }
    ui->exitCode = static_cast<int>(msg.wParam);
    DestroyWindow(ui->hwnd);
    return 0;
}

class WindowThreadConcurrency : public WindowTest
{
protected:
    HANDLE Start(UiThread& ui)
    {
        ui.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, RunUi, &ui, 0, nullptr);
        EXPECT_EQ(WaitForSingleObject(ui.ready, 5000), WAIT_OBJECT_0);
        return thread;
    }
    void PostQuitMessageTo(UiThread& ui, int code) { SendMessageW(ui.hwnd, WM_APP + 9, code, 0); }
};

TEST_F(WindowThreadConcurrency, SendMessageRunsInTheOwningThreadAndReturnsItsResult)
{
    Recorder::Get().Handle(WM_APP, [](HWND, WPARAM w, LPARAM l) -> LRESULT { return w * 100 + l; });
    Recorder::Get().Handle(WM_APP + 9, [](HWND, WPARAM w, LPARAM) -> LRESULT {
        PostQuitMessage(static_cast<int>(w));
        return 0;
    });
    UiThread ui;
    HANDLE thread = Start(ui);
    EXPECT_EQ(SendMessageW(ui.hwnd, WM_APP, 4, 2), 402);
    bool ranThere = false;
    for (const Logged& entry : Recorder::Get().Log()) {
        if (entry.message == WM_APP) {
            ranThere = entry.thread == ui.threadId && entry.thread != GetCurrentThreadId();
        }
    }
    EXPECT_TRUE(ranThere);
    PostQuitMessageTo(ui, 3);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ui.exitCode, 3);
    CloseHandle(thread);
    CloseHandle(ui.ready);
}

TEST_F(WindowThreadConcurrency, ASenderHandlesMessagesSentBackToItWhileItWaits)
{
    HWND mine = TopLevel();
    // The other thread's handler sends to this thread's window before it answers.
    Recorder::Get().Handle(
        WM_APP, [mine](HWND, WPARAM, LPARAM) -> LRESULT { return SendMessageW(mine, WM_APP + 1, 0, 0) + 1; });
    Recorder::Get().Handle(WM_APP + 1, [](HWND, WPARAM, LPARAM) -> LRESULT { return 41; });
    Recorder::Get().Handle(WM_APP + 9, [](HWND, WPARAM w, LPARAM) -> LRESULT {
        PostQuitMessage(static_cast<int>(w));
        return 0;
    });
    UiThread ui;
    HANDLE thread = Start(ui);
    EXPECT_EQ(SendMessageW(ui.hwnd, WM_APP, 0, 0), 42);
    DWORD me = GetCurrentThreadId();
    bool handledHere = false;
    for (const Logged& entry : Recorder::Get().Log()) {
        if (entry.message == WM_APP + 1) {
            handledHere = entry.thread == me;
        }
    }
    EXPECT_TRUE(handledHere);
    PostQuitMessageTo(ui, 0);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(ui.ready);
}

TEST_F(WindowThreadConcurrency, PostedAndThreadMessagesArriveInOrder)
{
    Recorder::Get().Handle(WM_APP + 9, [](HWND, WPARAM w, LPARAM) -> LRESULT {
        PostQuitMessage(static_cast<int>(w));
        return 0;
    });
    UiThread ui;
    HANDLE thread = Start(ui);
    for (UINT i = 0; i < 5; ++i) {
        EXPECT_TRUE(PostMessageW(ui.hwnd, WM_APP + 20 + i, i, 0));
    }
    EXPECT_TRUE(PostThreadMessageW(ui.threadId, WM_APP + 30, 0, 0));
    EXPECT_TRUE(PostMessageW(ui.hwnd, WM_APP + 9, 5, 0));
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ui.exitCode, 5);
    EXPECT_EQ(
        Recorder::Get().Messages(ui.hwnd, {WM_APP + 20, WM_APP + 21, WM_APP + 22, WM_APP + 23, WM_APP + 24}),
        (std::vector<UINT>{WM_APP + 20, WM_APP + 21, WM_APP + 22, WM_APP + 23, WM_APP + 24}));
    EXPECT_EQ(ui.threadMessages, std::vector<UINT>{WM_APP + 30});
    CloseHandle(thread);
    CloseHandle(ui.ready);
    // A thread that never used the window system has no queue to post to.
    EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_APP, 0, 0));
}

TEST_F(WindowThreadConcurrency, OnlyTheOwningThreadDestroysOrDispatchesToAWindow)
{
    Recorder::Get().Handle(WM_APP + 9, [](HWND, WPARAM w, LPARAM) -> LRESULT {
        PostQuitMessage(static_cast<int>(w));
        return 0;
    });
    UiThread ui;
    HANDLE thread = Start(ui);
    EXPECT_FALSE(DestroyWindow(ui.hwnd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    MSG msg{ui.hwnd, WM_APP, 0, 0, 0, {0, 0}};
    EXPECT_EQ(DispatchMessageW(&msg), 0);
    EXPECT_TRUE(IsWindow(ui.hwnd));
    PostQuitMessageTo(ui, 0);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindow(ui.hwnd));
    CloseHandle(thread);
    CloseHandle(ui.ready);
}

} // namespace
