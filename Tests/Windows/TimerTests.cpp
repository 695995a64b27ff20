// Timers in virtual time: WM_TIMER is generated when nothing else waits, at the first clock
// tick at or after each period; KillTimer stops it; a callback timer runs its procedure.
#include "WindowTestSupport.h"

using namespace WindowTests;

namespace {

class Timers : public WindowTest
{
protected:
    // Runs the thread's messages for `ms` of virtual time, collecting WM_TIMER times.
    std::vector<DWORD> TimerTicks(HWND hwnd, UINT_PTR id, DWORD ms)
    {
        std::vector<DWORD> ticks;
        Recorder::Get().Handle(WM_TIMER, [&ticks, id](HWND, WPARAM w, LPARAM) -> LRESULT {
            if (w == id) {
                ticks.push_back(GetTickCount());
            }
            return 0;
        });
        (void)hwnd;
        Platform::HostRunMessagesFor(ms);
        return ticks;
    }
};

TEST_F(Timers, APeriodicTimerFiresOnVirtualTimeAtTheClockResolution)
{
    HWND hwnd = TopLevel();
    DWORD start = GetTickCount();
    ASSERT_EQ(SetTimer(hwnd, 100, 30, nullptr), 100u);
    std::vector<DWORD> ticks = TimerTicks(hwnd, 100, 1000);
    // 30 ms periods end on the 15.625 ms ticks: every 31 or 32 ms, about 32 times a second.
    ASSERT_GE(ticks.size(), 30u);
    ASSERT_LE(ticks.size(), 34u);
    EXPECT_GE(ticks[0] - start, 30u);
    EXPECT_LE(ticks[0] - start, 32u);
    for (size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 30u);
        EXPECT_LE(ticks[i] - ticks[i - 1], 32u);
    }
    ASSERT_TRUE(KillTimer(hwnd, 100));
    EXPECT_TRUE(TimerTicks(hwnd, 100, 500).empty());
    EXPECT_FALSE(KillTimer(hwnd, 100));
}

TEST_F(Timers, SettingAnExistingTimerAgainRestartsItsPeriod)
{
    HWND hwnd = TopLevel();
    SetTimer(hwnd, 1, 330, nullptr);
    Platform::HostRunMessagesFor(200);
    DWORD reset = GetTickCount();
    SetTimer(hwnd, 1, 330, nullptr);
    std::vector<DWORD> ticks = TimerTicks(hwnd, 1, 400);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_GE(ticks[0] - reset, 330u);
}

TEST_F(Timers, TimersComeAfterPostedMessagesAndATooShortPeriodIsTheMinimum)
{
    HWND hwnd = TopLevel();
    SetTimer(hwnd, 5, 1, nullptr); // USER_TIMER_MINIMUM is 10 ms
    PostMessageW(hwnd, WM_APP, 0, 0);
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE) == FALSE);
    Sleep(20);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    // The period was counted from the retrieval: no second one is due at once.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
}

int callbackCount = 0;
void CALLBACK OnTimer(HWND, UINT message, UINT_PTR, DWORD)
{
    EXPECT_EQ(message, static_cast<UINT>(WM_TIMER));
    ++callbackCount;
}

TEST_F(Timers, ACallbackTimerRunsItsProcedureWhenDispatched)
{
    callbackCount = 0;
    UINT_PTR id = SetTimer(nullptr, 0, 100, OnTimer);
    ASSERT_NE(id, 0u);
    Platform::HostRunMessagesFor(1000);
    EXPECT_GE(callbackCount, 9);
    EXPECT_LE(callbackCount, 10);
    EXPECT_TRUE(KillTimer(nullptr, id));
}

} // namespace
