// A small driver for the I/O manager's tests: one control device "\Device\IoTest0" with the
// user-mode link "\DosDevices\IoTest0", the requests the tests send to it, and a fixture that
// loads it on a fresh machine with a 64-bit and a 32-bit client process.
#pragma once

#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include "Tests/Support/Verifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace IoTest {

// The control device's requests.
#define IOCTL_TEST_ANSWER     CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_PEND       CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_NEITHER    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_TEST_OUT_DIRECT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_TEST_SIGNAL     CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_IS32BIT    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_LOCK_USER  CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_PROBE_READ CTL_CODE(FILE_DEVICE_UNKNOWN, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_FORGET     CTL_CODE(FILE_DEVICE_UNKNOWN, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_WRITE_ONLY CTL_CODE(FILE_DEVICE_UNKNOWN, 0x909, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// Answers its whole output without writing it (a driver that forgets to fill or zero it).
#define IOCTL_TEST_LAZY CTL_CODE(FILE_DEVICE_UNKNOWN, 0x90A, METHOD_BUFFERED, FILE_ANY_ACCESS)

// IOCTL_TEST_ANSWER and IOCTL_TEST_PEND: the driver fills its output with the byte `fill` and
// completes with `status` and `information`; PEND does so from a timer DPC after delayMs.
struct AnswerRequest
{
    ULONG status;
    ULONG information;
    ULONG fill;
    ULONG delayMs;
};

// IOCTL_TEST_SIGNAL: `value` is an event handle, set from a DPC (queued at once when delayMs is 0,
// else by a timer after delayMs).
// IOCTL_TEST_LOCK_USER: `value` is a user buffer of `bytes` that the driver locks for writing
// and marks (first and last byte 0x5A). IOCTL_TEST_PROBE_READ: one it probes for reading and
// whose first byte it answers in `delayMs`.
struct UserBufferRequest
{
    ULONG64 value;
    ULONG bytes;
    ULONG delayMs;
};
static_assert(sizeof(AnswerRequest) == 16 && sizeof(UserBufferRequest) == 16);

// What the driver saw.
struct DriverState
{
    std::mutex lock;
    std::string events; // C create, U cleanup, X close, S shutdown, D device control
    std::vector<PFILE_OBJECT> files;
    std::vector<PDEVICE_OBJECT> devices;
    std::u16string registryPath;
    std::u16string lastFileName;
    KPROCESSOR_MODE lastRequestorMode = KernelMode;
    NTSTATUS createStatus = STATUS_SUCCESS;
    PIRP forgotten = nullptr;
    bool extensionWasZero = false;
    bool deviceDeleted = false;
    int unloads = 0;

    void Reset();
    void Record(char event, PFILE_OBJECT file, PDEVICE_OBJECT device);
    std::string Events();
};

DriverState& State();
DRIVER_INITIALIZE DriverEntry;
// The control device of the loaded test driver.
PDEVICE_OBJECT ControlDevice();

// A counted string over a literal (which must outlive it).
UNICODE_STRING Name(const wchar_t* text);
std::u16string Text(const wchar_t* text);

// Runs `action` and expects a verifier report naming `rule`.

class DriverFixture : public ::testing::Test
{
protected:
    DriverFixture();
    ~DriverFixture() override;

    // Opens the test device the way the package's clients do.
    static HANDLE Open(const wchar_t* path = L"\\\\.\\IoTest0");
    static BOOL Send(HANDLE device, DWORD code, void* buffer, DWORD bytes, DWORD* returned);

    Sim::Machine machine;
    Sim::Process& client = machine.CreateProcess("client.exe", false);
    Sim::Process& client32 = machine.CreateProcess("client32.exe", true);
    PDRIVER_OBJECT driver = nullptr;
};

} // namespace IoTest
