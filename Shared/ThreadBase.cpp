// The worker-thread base: start with a hand-shake, so the body already runs when Start returns.
#include "Shared/ThreadBase.h"

CThreadBase::~CThreadBase()
{
    if (startEvent != nullptr) {
        CloseHandle(startEvent);
        startEvent = nullptr;
    }
}

BOOL CThreadBase::Start()
{
    if (threadHandle != nullptr) {
        return TRUE;
    }
    startEvent = nullptr;
    startEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (startEvent == nullptr) {
        return FALSE;
    }
    // The identifier is stored only with a handle: it stays 0 while no thread exists.
    DWORD id = 0;
    threadHandle = CreateThread(nullptr, 0, ThreadEntry, this, 0, &id);
    if (threadHandle != nullptr) {
        threadId = id;
        // The new thread sets the event on entry, before its body's first wait: an event set
        // once Start has returned is seen by that wait.
        WaitForSingleObject(startEvent, INFINITE);
    }
    CloseHandle(startEvent);
    startEvent = nullptr;
    return threadHandle != nullptr ? TRUE : FALSE;
}

DWORD WINAPI CThreadBase::ThreadEntry(LPVOID parameter)
{
    CThreadBase* self = static_cast<CThreadBase*>(parameter);
    SetEvent(self->startEvent);
    return self->Run();
}
