// The mouse wheel over a trackbar and a closed drop-down list: each notch moves the thumb or the
// selection by one, with the notifications the keyboard would give.
#include "WindowTestSupport.h"

#include <commctrl.h>

using namespace WindowTests;

namespace {

class WheelControls : public WindowTest
{
protected:
    void SetUp() override
    {
        parent = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {100, 100, 600, 500});
        Platform::HostPumpMessages();
    }
    HWND Make(const wchar_t* cls, DWORD style, RECT r, int id)
    {
        HWND hwnd = CreateWindowExW(0, cls, L"", WS_CHILD | WS_VISIBLE | style, r.left, r.top,
                                    r.right - r.left, r.bottom - r.top, parent,
                                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
        EXPECT_NE(hwnd, nullptr);
        return hwnd;
    }
    // The parent's WM_HSCROLL codes and WM_COMMAND notification codes since the last call.
    std::vector<int> Codes(UINT message)
    {
        std::vector<int> codes;
        for (const Logged& entry : Recorder::Get().Log()) {
            if (entry.hwnd == parent && entry.message == message) {
                codes.push_back(
                    static_cast<short>(message == WM_HSCROLL ? LOWORD(entry.wParam) : HIWORD(entry.wParam)));
            }
        }
        return codes;
    }
    void ClearLog()
    {
        Recorder::Get().Clear();
        RegisterRecorder();
    }
    void Wheel(HWND control, int delta)
    {
        SetFocus(control);
        Platform::HostPumpMessages();
        ClearLog();
        Platform::HostWheel(Platform::HostCentreOf(control), delta);
        Platform::HostPumpMessages();
    }
    HWND parent = nullptr;
};

TEST_F(WheelControls, EachNotchMovesATrackbarOneLine)
{
    HWND slider = Make(TRACKBAR_CLASSW, TBS_AUTOTICKS, {20, 20, 240, 50}, 1012);
    SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 9));
    SendMessageW(slider, TBM_SETPOS, TRUE, 5);
    struct Case
    {
        int delta;
        LRESULT pos;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {-WHEEL_DELTA, 6, {TB_LINEDOWN, TB_ENDTRACK}},
        {2 * WHEEL_DELTA, 4, {TB_LINEUP, TB_LINEUP, TB_ENDTRACK}},
        {WHEEL_DELTA / 2, 4, {}}, // less than a notch
        {-10 * WHEEL_DELTA, 9, std::vector<int>(10, TB_LINEDOWN)},
    };
    for (const Case& c : cases) {
        Wheel(slider, c.delta);
        EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), c.pos) << c.delta;
        std::vector<int> codes = Codes(WM_HSCROLL);
        std::vector<int> expected = c.codes;
        if (c.delta == -10 * WHEEL_DELTA) {
            expected.push_back(TB_ENDTRACK); // held at the end of the range, still told
        }
        EXPECT_EQ(codes, expected) << c.delta;
    }
}

TEST_F(WheelControls, EachNotchMovesAClosedListsSelection)
{
    HWND combo = Make(L"ComboBox", CBS_DROPDOWNLIST | WS_TABSTOP, {20, 80, 173, 129}, 1130);
    for (const wchar_t* text : {L" 44100 Hz", L" 48000 Hz", L" 96000 Hz"}) {
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
    SendMessageW(combo, CB_SETCURSEL, 1, 0);
    struct Case
    {
        int delta;
        LRESULT selection;
        bool notified;
    };
    const Case cases[] = {
        {-WHEEL_DELTA, 2, true}, {-WHEEL_DELTA, 2, false}, {3 * WHEEL_DELTA, 0, true}, {40, 0, false}};
    for (const Case& c : cases) {
        Wheel(combo, c.delta);
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), c.selection) << c.delta;
        std::vector<int> codes = Codes(WM_COMMAND);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), CBN_SELCHANGE), c.notified ? 1 : 0) << c.delta;
    }
}

} // namespace
