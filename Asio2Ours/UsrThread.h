// The ASIO driver's worker thread: the base thread with a quit and a user event. Its body waits
// for either at the time-critical priority; a derived class replaces the body and stops the
// thread through quitEvent.
#pragma once

#include "Shared/ThreadBase.h"

class CUsrThread : public CThreadBase
{
public:
    // Creates the two events that are missing, then starts the thread. FALSE with both events
    // closed when one cannot be created.
    BOOL Start();

    virtual DWORD OnQuit(); // 1: the body ends
    virtual DWORD OnUser(); // 1

protected:
    CUsrThread() = default;
    ~CUsrThread();

    DWORD Run() override;

    HANDLE quitEvent = nullptr; // auto-reset; setting it asks the thread to end
    HANDLE userEvent = nullptr; // auto-reset; a user-defined wake-up
};
