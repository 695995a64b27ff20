// The worker-thread base of the user-mode parts (the ASIO driver's threads and the control
// panel's device thread). Start creates the thread on the virtual body Run and returns only once
// that thread runs; each derived class stops its own thread through the event that ends its body.
#pragma once

#include <windows.h>

class CThreadBase
{
public:
    // TRUE when a thread runs afterwards. A second call on a running object creates nothing.
    BOOL Start();

protected:
    CThreadBase() = default;
    // Closes the start event if it is still open, nothing else: the thread handle is the derived
    // class's to close (its stop operation does it). Not virtual: nothing deletes a thread
    // through the base, and the protected destructor keeps it so.
    ~CThreadBase();

    CThreadBase(const CThreadBase&) = delete;
    CThreadBase& operator=(const CThreadBase&) = delete;

    // The thread body; its result is the thread's exit code.
    virtual DWORD Run() = 0;

    // The start routine handed to CreateThread: sets the start event, then runs the body.
    static DWORD WINAPI ThreadEntry(LPVOID parameter);

    HANDLE threadHandle = nullptr; // null while no thread exists
    DWORD threadId = 0;            // 0 while no thread exists
    HANDLE startEvent = nullptr;   // exists only while Start runs
};
