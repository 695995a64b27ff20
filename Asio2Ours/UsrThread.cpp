// The ASIO driver's worker thread: quit and user events around the base's hand-shake start.
#include "Asio2Ours/UsrThread.h"

CUsrThread::~CUsrThread()
{
    if (quitEvent != nullptr) {
        CloseHandle(quitEvent);
        quitEvent = nullptr;
    }
    if (userEvent != nullptr) {
        CloseHandle(userEvent);
        userEvent = nullptr;
    }
}

BOOL CUsrThread::Start()
{
    if (quitEvent == nullptr) {
        quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    if (quitEvent != nullptr && userEvent == nullptr) {
        userEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    if (quitEvent == nullptr || userEvent == nullptr) {
        if (quitEvent != nullptr) {
            CloseHandle(quitEvent);
        }
        if (userEvent != nullptr) {
            CloseHandle(userEvent);
        }
        quitEvent = nullptr;
        userEvent = nullptr;
        return FALSE;
    }
    return CThreadBase::Start();
}

DWORD CUsrThread::OnQuit()
{
    return 1;
}

DWORD CUsrThread::OnUser()
{
    return 1;
}

DWORD CUsrThread::Run()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        HANDLE events[2] = {quitEvent, userEvent};
        DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            if (OnQuit() != 0) {
                return 1;
            }
        } else if (result == WAIT_OBJECT_0 + 1) {
            OnUser();
        }
    }
}
