// A test driving a window that runs on its own user thread, as the panel's windows do: the
// test waits in virtual time for the dialog to appear, clicks it and reads the answer.
#include "WindowTestSupport.h"

using namespace WindowTests;

namespace {

struct ModalRun
{
    LPCDLGTEMPLATEW dialogTemplate = nullptr;
    INT_PTR result = 0;
    std::vector<WORD> commands;
};

INT_PTR CALLBACK Proc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        return TRUE;
    }
    if (msg == WM_COMMAND) {
        auto* run = reinterpret_cast<ModalRun*>(GetWindowLongPtrW(dialog, DWLP_USER));
        run->commands.push_back(LOWORD(wParam));
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam));
        }
        return TRUE;
    }
    return FALSE;
}

DWORD WINAPI RunDialog(LPVOID parameter)
{
    auto* run = static_cast<ModalRun*>(parameter);
    run->result =
        DialogBoxIndirectParamW(nullptr, run->dialogTemplate, nullptr, Proc, reinterpret_cast<LPARAM>(run));
    return 0;
}

class UiThread : public WindowTest
{
};

TEST_F(UiThread, ATestClicksADialogRunningOnAnotherThread)
{
    TemplateBuilder t(DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_VISIBLE, 20, 20, 160, 60, u"Warning");
    t.Item(0x0080, BS_AUTOCHECKBOX | WS_TABSTOP, 10, 10, 120, 10, 1139, u"Do not show again")
        .Item(0x0080, BS_DEFPUSHBUTTON | WS_TABSTOP, 100, 40, 50, 14, IDOK, u"Close");
    ModalRun run;
    run.dialogTemplate = t.Get();
    HANDLE thread = CreateThread(nullptr, 0, RunDialog, &run, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    HWND dialog = nullptr;
    for (int i = 0; i < 100 && !dialog; ++i) {
        Sleep(10);
        dialog = Platform::HostFindWindow(nullptr, u"Warning");
    }
    ASSERT_NE(dialog, nullptr);
    HWND check = Platform::HostFindWindow(dialog, u"Do not show again");
    HWND close = Platform::HostFindWindow(dialog, u"Close");
    Platform::HostClick(Platform::HostCentreOf(check));
    // The dialog's thread handles the click; the test reads the state once it has.
    for (int i = 0; i < 100 && Platform::HostGetWindowState(check).check != BST_CHECKED; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(Platform::HostGetWindowState(check).check, BST_CHECKED);
    Sleep(600); // no double click
    Platform::HostClick(Platform::HostCentreOf(close));
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(run.commands, (std::vector<WORD>{1139, IDOK}));
    EXPECT_FALSE(IsWindow(dialog));
    CloseHandle(thread);
}

} // namespace

namespace {

DWORD WINAPI LeaveAWindow(LPVOID parameter)
{
    *static_cast<HWND*>(parameter) = CreateWindowExW(0, L"Recorder", L"left behind", WS_OVERLAPPEDWINDOW, 0,
                                                     0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

TEST_F(UiThread, TheWindowsOfAThreadThatEndedAreGone)
{
    HWND left = nullptr;
    HANDLE thread = CreateThread(nullptr, 0, LeaveAWindow, &left, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    ASSERT_NE(left, nullptr);
    // Nothing can answer for it any more: a send fails at once instead of waiting forever.
    EXPECT_FALSE(IsWindow(left));
    EXPECT_EQ(SendMessageW(left, WM_APP, 0, 0), 0);
    EXPECT_FALSE(PostMessageW(left, WM_APP, 0, 0));
    EXPECT_EQ(Platform::HostFindWindow(nullptr, u"left behind"), nullptr);
}

} // namespace
