// User requests that cross threads and DPCs: a request the driver pends and completes from a
// timer DPC, and a user event handed to the driver inside a request buffer and set from a DPC
// while a user thread waits on it.
#include "Tests/Platform/IoTestDriver.h"
#include "Tests/Support/UserBuffer.h"

#include <cstring>

namespace IoTest {
namespace {

class FileApiConcurrency : public DriverFixture
{
};

struct Waiter
{
    HANDLE event;
    DWORD wokeAt;
};

DWORD WINAPI WaitForEvent(LPVOID parameter)
{
    auto waiter = static_cast<Waiter*>(parameter);
    DWORD result = WaitForSingleObject(waiter->event, 1000);
    waiter->wokeAt = GetTickCount();
    return result;
}

TEST_F(FileApiConcurrency, PendedRequestCompletesFromADpcBeforeDeviceIoControlReturns)
{
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    TestSupport::UserBuffer<UCHAR> buffer(client, 32);
    AnswerRequest request{ULONG(STATUS_WAIT_1), 32, 0x77, 25};
    std::memcpy(buffer.get(), &request, sizeof(request));
    DWORD returned = 0;
    DWORD before = GetTickCount();
    EXPECT_TRUE(Send(device, IOCTL_TEST_PEND, buffer.get(), 32, &returned));
    EXPECT_GE(GetTickCount() - before, 25u);
    EXPECT_EQ(returned, 32u);
    for (size_t i = 0; i < 32; ++i) {
        ASSERT_EQ(buffer[i], 0x77);
    }

    // A pended request that ends with a warning: FALSE with its error, but the byte count and
    // the copy-back as for a success.
    request = {ULONG(STATUS_DEVICE_BUSY), 32, 0x55, 10};
    std::memcpy(buffer.get(), &request, sizeof(request));
    returned = 0xDEAD;
    EXPECT_FALSE(Send(device, IOCTL_TEST_PEND, buffer.get(), 32, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(buffer[0], 0x55);
    CloseHandle(device);
}

TEST_F(FileApiConcurrency, UserEventInARequestIsSetFromADpcAndSeenByAWaitingThread)
{
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    for (ULONG delayMs : {0u, 40u}) { // a DPC queued at once, a timer's DPC
        SCOPED_TRACE(delayMs);
        Waiter waiter{CreateEventW(nullptr, FALSE, FALSE, nullptr), 0};
        HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, &waiter, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        DWORD start = GetTickCount();
        UserBufferRequest signal{reinterpret_cast<ULONG64>(waiter.event), 0, delayMs};
        TestSupport::UserBuffer<UserBufferRequest> request(client, 1, &signal);
        DWORD returned = 0;
        ASSERT_TRUE(Send(device, IOCTL_TEST_SIGNAL, request.get(), sizeof(signal), &returned));
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        DWORD result = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &result));
        EXPECT_EQ(result, WAIT_OBJECT_0);
        EXPECT_GE(waiter.wokeAt - start, delayMs);
        CloseHandle(waiter.event);
        CloseHandle(thread);
    }
    CloseHandle(device);
}

TEST_F(FileApiConcurrency, HandlesOfOtherTypesOrNoneAreRefusedByTheDriversReference)
{
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    Waiter waiter{CreateEventW(nullptr, TRUE, FALSE, nullptr), 0};
    HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, &waiter, 0, nullptr);
    const HANDLE handles[] = {thread, device, reinterpret_cast<HANDLE>(ULONG_PTR(0xBAD0)), nullptr};
    for (HANDLE handle : handles) {
        UserBufferRequest signal{reinterpret_cast<ULONG64>(handle), 0, 1};
        TestSupport::UserBuffer<UserBufferRequest> request(client, 1, &signal);
        DWORD returned = 0;
        EXPECT_FALSE(Send(device, IOCTL_TEST_SIGNAL, request.get(), sizeof(signal), &returned)) << handle;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << handle;
    }
    // Nothing was armed: the waiter times out.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD result = 0;
    GetExitCodeThread(thread, &result);
    EXPECT_EQ(result, DWORD(WAIT_TIMEOUT));
    CloseHandle(thread);
    CloseHandle(waiter.event);
    CloseHandle(device);
}

} // namespace
} // namespace IoTest
