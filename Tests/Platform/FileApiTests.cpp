// CreateFileW, DeviceIoControl and CloseHandle of a user process against the test driver's
// control device, through the I/O manager.
#include "Tests/Platform/IoTestDriver.h"
#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Nt/IoHost.h"
#include "Tests/Support/UserBuffer.h"

#include <cstring>
#include <memory>
#include <sys/mman.h>

namespace IoTest {
namespace {

using TestSupport::UserBuffer;

// Adds nothing to DriverFixture. The tests use its client and client32 processes, machine, driver,
// Open, Send, State and ControlDevice.
class FileApi : public DriverFixture
{
};

TEST_F(FileApi, BufferedRequestsAnswerAsWindowsDoes)
{
    // Each row gives the status and Information the driver is told to complete with, and what the
    // user should then see.
    struct Case
    {
        NTSTATUS status;
        ULONG information;
        BOOL result;
        DWORD error;       // when the result is FALSE
        bool bytesWritten; // *lpBytesReturned = Information
        bool copiedBack;
        bool reported; // a verifier failure of the driver's completion
    };
    // Any success status, STATUS_WAIT_1 included, returns TRUE. A warning such as
    // STATUS_BUFFER_OVERFLOW returns FALSE with its error but still writes the count and copies
    // back. An error writes neither.
    const Case cases[] = {
        {STATUS_SUCCESS, 24, TRUE, 0, true, true, false},
        {STATUS_WAIT_1, 20, TRUE, 0, true, true, false},
        {STATUS_BUFFER_OVERFLOW, 24, FALSE, ERROR_MORE_DATA, true, true, false},
        {STATUS_INVALID_PARAMETER, 24, FALSE, ERROR_INVALID_PARAMETER, false, false, false},
        {STATUS_BUFFER_TOO_SMALL, 0, FALSE, ERROR_INSUFFICIENT_BUFFER, false, false, false},
        {STATUS_NOT_IMPLEMENTED, 24, FALSE, ERROR_INVALID_FUNCTION, false, false, false},
        // More than the caller's buffer: reported, and still only the buffer is written.
        {STATUS_SUCCESS, 4096, TRUE, 0, true, true, true},
        // An error copies nothing back, so a large count overruns nothing.
        {STATUS_INVALID_PARAMETER, 4096, FALSE, ERROR_INVALID_PARAMETER, false, false, false},
    };
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << ULONG(c.status));
        // A fresh 48-byte buffer filled with 0xEE is used for each case. Only 32 bytes are sent,
        // so bytes 32 to 47 act as a guard that must never change.
        UserBuffer<UCHAR> buffer(client, 48);
        std::memset(buffer.get(), 0xEE, buffer.bytes());
        // The fields are the completion status, Information, the fill byte the driver writes back,
        // and a delay of zero.
        AnswerRequest request{ULONG(c.status), c.information, 0x11, 0};
        std::memcpy(buffer.get(), &request, sizeof(request));
        // 0xDEAD is a marker that shows whether DeviceIoControl wrote the byte count at all.
        DWORD returned = 0xDEAD;
        // Clearing the last error keeps a stale value from satisfying the check at 320.
        SetLastError(0);
        // Request and reply share the first 32 bytes; the rest must stay untouched.
        if (c.reported) {
            // The driver completes with Information 4096 against a 32-byte buffer. The report
            // names the driver's source file, and Send's return value is not checked here.
            ExpectVerifierFailure([&] { Send(device, IOCTL_TEST_ANSWER, buffer.get(), 32, &returned); },
                                  "IO_INFORMATION_TOO_LARGE", "IoTestDriver.cpp");
            // The report leaves the request finished.
            EXPECT_EQ(Platform::PoolOutstanding().count("Irp "), 0u);
            EXPECT_EQ(Platform::PoolOutstanding().count("IoBf"), 0u);
        } else {
            EXPECT_EQ(Send(device, IOCTL_TEST_ANSWER, buffer.get(), 32, &returned), c.result);
            if (!c.result) {
                EXPECT_EQ(GetLastError(), c.error);
            }
            // The count is written only when a reply is copied back; otherwise the marker must
            // survive.
            EXPECT_EQ(returned, c.bytesWritten ? c.information : 0xDEADu);
        }
        // Worked example: Information 4096 gives 32 copied bytes (the length sent), 24 gives 24,
        // and an error gives 0. Beyond the copied bytes, the buffer must still hold the request
        // bytes and then 0xEE.
        size_t copied = c.copiedBack ? std::min<size_t>(c.information, 32) : 0;
        for (size_t i = 0; i < buffer.bytes(); ++i) {
            UCHAR expected =
                i < copied ? 0x11 : (i < sizeof(request) ? reinterpret_cast<UCHAR*>(&request)[i] : 0xEE);
            ASSERT_EQ(buffer[i], expected) << "byte " << i;
        }
    }
    EXPECT_TRUE(CloseHandle(device));
    // The event string is one create, one D for each of the eight requests (the reported one
    // included), then cleanup and close.
    EXPECT_EQ(State().Events(), "CDDDDDDDDUX");
}

TEST_F(FileApi, MethodNeitherHandsTheUserBuffersToTheDriver)
{
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    UserBuffer<ULONG> input(client);
    UserBuffer<ULONG> output(client);
    *input = 21;
    DWORD returned = 0;
    // The driver reads the input in place and writes twice its value, so 21 becomes 42.
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_NEITHER, input.get(), sizeof(ULONG), output.get(),
                                sizeof(ULONG), &returned, nullptr));
    EXPECT_EQ(*output, 42u);
    EXPECT_EQ(returned, sizeof(ULONG));

    // No buffers at all, answered with STATUS_WAIT_1: still success.
    returned = 7;
    // With no buffers the count is still written, and it changes from 7 to 0.
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_NEITHER, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);

    // The driver's probe refuses, inside its guard, a bad pointer and memory that is no user memory
    // of the process (the host stack here: a kernel stack on the platform).
    auto unmapped = reinterpret_cast<ULONG*>(0x10);
    ULONG onTheStack = 5;
    // Each bad pointer is tried once as the input and once as the output, and every attempt fails
    // with ERROR_NOACCESS.
    for (ULONG* bad : {unmapped, &onTheStack}) {
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_NEITHER, bad, sizeof(ULONG), output.get(),
                                     sizeof(ULONG), &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_NEITHER, input.get(), sizeof(ULONG), bad,
                                     sizeof(ULONG), &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    }
    // The unchanged stack value proves that the refused output was never written.
    EXPECT_EQ(onTheStack, 5u);
    // The driver saw each request come from user mode, which is why its probe applies.
    EXPECT_EQ(State().lastRequestorMode, UserMode);
    CloseHandle(device);
}

TEST_F(FileApi, DirectOutputReachesTheDriverThroughAnMdl)
{
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    UserBuffer<UCHAR> output(client, 100);
    DWORD returned = 0;
    EXPECT_TRUE(
        DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, nullptr, 0, output.get(), 100, &returned, nullptr));
    EXPECT_EQ(returned, 100u);
    for (size_t i = 0; i < 100; ++i) {
        // Every one of the 100 bytes holds the driver's fill value, written through the MDL.
        ASSERT_EQ(output[i], 0x3C);
    }
    CloseHandle(device);
}

TEST_F(FileApi, BadUserBuffersAreRefusedBeforeTheDriverSeesThem)
{
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    void* page = client.AllocateUserMemory(PAGE_SIZE);
    // The page is made non-writable, so it is refused wherever the request needs to write.
    ASSERT_TRUE(client.ProtectUserMemory(page, false));
    UserBuffer<UCHAR> userBuffer(client, 32);
    UCHAR* good = userBuffer.get();
    DWORD returned = 0;
    // A buffered request's output must be writable, its input readable.
    EXPECT_FALSE(
        DeviceIoControl(device, IOCTL_TEST_ANSWER, good, sizeof(good), page, 32, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // Address 0x1000 is no readable memory of the process, so it is refused as an input.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_ANSWER, reinterpret_cast<void*>(0x1000), 32, good,
                                 sizeof(good), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // A direct output is locked for writing.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, nullptr, 0, page, 64, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // Kernel pool lies in the host's address space too, but is never a user buffer.
    auto pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, 'tseT'));
    EXPECT_FALSE(
        DeviceIoControl(device, IOCTL_TEST_ANSWER, good, sizeof(good), pool, 32, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(
        DeviceIoControl(device, IOCTL_TEST_ANSWER, pool + 32, 32, good, sizeof(good), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, nullptr, 0, pool, 64, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // Neither are the host's stack and heap, nor another process's memory.
    UCHAR onTheStack[32] = {};
    auto onTheHeap = std::make_unique<UCHAR[]>(32);
    // Memory of client32 is another process's memory, so it is refused in the client's requests.
    UserBuffer<UCHAR> elsewhere(client32, 32);
    for (UCHAR* other : {onTheStack, onTheHeap.get(), elsewhere.get()}) {
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_ANSWER, other, 32, good, 32, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_ANSWER, good, 32, other, 32, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
        EXPECT_FALSE(
            DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, nullptr, 0, other, 32, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    }
    ExFreePoolWithTag(pool, 'tseT');
    client.FreeUserMemory(page);
    CloseHandle(device);
    // Only the create, cleanup and close reached the driver, with no D event: every bad buffer was
    // refused before dispatch.
    EXPECT_EQ(State().Events(), "CUX");
}

TEST_F(FileApi, RefusedCreateGivesNoHandleAndNoClose)
{
    // The driver's create routine answers with this status. It reaches the user as
    // ERROR_ACCESS_DENIED.
    State().createStatus = STATUS_DELETE_PENDING;
    Sim::ProcessScope scope(client);
    SetLastError(0);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)); // STATUS_DELETE_PENDING
    // A refused create produces no cleanup or close, and it leaves no reference on the device.
    EXPECT_EQ(State().Events(), "C");
    EXPECT_EQ(ControlDevice()->ReferenceCount, 0);
}

TEST_F(FileApi, PathsResolveThroughTheSymbolicLink)
{
    struct Case
    {
        const wchar_t* path;
        DWORD error; // 0: opens
        const char16_t* fileName;
    };
    // The "\\.\" and "\\?\" prefixes both work, and names are matched without regard to case.
    // Whatever follows the device name is passed to the driver as the file name. A name with no
    // prefix is not found as a path.
    const Case cases[] = {
        {L"\\\\.\\IoTest0", 0, u""},
        {L"\\\\.\\iotest0", 0, u""},
        {L"\\\\?\\IoTest0", 0, u""},
        {L"\\\\.\\IoTest0\\Pin\\7", 0, u"\\Pin\\7"},
        {L"\\\\.\\IoTest1", ERROR_FILE_NOT_FOUND, nullptr},
        {L"\\\\.\\", ERROR_FILE_NOT_FOUND, nullptr},
        {L"C:\\IoTest0", ERROR_FILE_NOT_FOUND, nullptr}, // a disk path: no such file in the drive's root
        {L"IoTest0", ERROR_PATH_NOT_FOUND, nullptr},
    };
    Sim::ProcessScope scope(client);
    for (const Case& c : cases) {
        // The case index is computed by pointer difference within the table.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        HANDLE device = Open(c.path);
        if (c.error != 0) {
            EXPECT_EQ(device, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        EXPECT_EQ(State().lastFileName, std::u16string(c.fileName));
        EXPECT_TRUE(CloseHandle(device));
    }
}

TEST_F(FileApi, LastHandleSendsCleanupAndLastReferenceClose)
{
    Sim::ProcessScope scope(client);
    HANDLE first = Open();
    HANDLE second = Open();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // One reference is held for each open file.
    EXPECT_EQ(ControlDevice()->ReferenceCount, 2);

    // A driver that keeps a reference to the file object delays its CLOSE, not its CLEANUP.
    PVOID file = nullptr;
    // An extra reference on the first file object is taken here, so closing the handle cannot free
    // that object.
    ASSERT_EQ(ObReferenceObjectByHandle(first, 0, *IoFileObjectType, UserMode, &file, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(CloseHandle(first));
    // The last handle's close sends cleanup (U) at once. The close (X) waits for the extra
    // reference, which is released at 492.
    EXPECT_EQ(State().Events(), "CCU");
    ObDereferenceObject(file);
    EXPECT_EQ(State().Events(), "CCUX");
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(State().Events(), "CCUXUX");
    // A handle that is already closed cannot be closed again.
    EXPECT_FALSE(CloseHandle(second));
    EXPECT_EQ(ControlDevice()->ReferenceCount, 0);

    // Every request names the file object that its CREATE named.
    std::lock_guard<std::mutex> lock(State().lock);
    // The entries follow the events "CCUXUX": create first, create second, cleanup first, close
    // first, cleanup second, close second.
    const auto& files = State().files;
    EXPECT_EQ(files[0], file);
    EXPECT_EQ(files[2], file);
    EXPECT_EQ(files[3], file);
    EXPECT_EQ(files[1], files[4]);
    EXPECT_EQ(files[1], files[5]);
    EXPECT_NE(files[0], files[1]);
}

TEST_F(FileApi, HandlesThatAreNoOpenDeviceAreRefused)
{
    Sim::ProcessScope scope(client);
    // None of these handles names an open device: an event, a closed device handle, a kernel
    // handle, INVALID_HANDLE_VALUE, null, and an arbitrary value.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE closed = Open();
    CloseHandle(closed);
    HANDLE kernelEvent = nullptr;
    {
        // The kernel event is created in the system process and inserted with the kernel-handle
        // flag.
        Sim::ProcessScope system(machine.SystemProcess());
        PVOID body = Platform::CreateObject(*ExEventObjectType, sizeof(KEVENT));
        Platform::InsertHandle(body, EVENT_ALL_ACCESS, true, &kernelEvent);
        // Dropping the creation reference leaves the handle as the event's only holder, so the
        // ZwClose at 538 frees it.
        ObDereferenceObject(body);
    }
    const HANDLE handles[] = {
        event,       closed,
        kernelEvent, INVALID_HANDLE_VALUE,
        nullptr,     reinterpret_cast<HANDLE>(ULONG_PTR(0x12345678)),
    };
    for (HANDLE handle : handles) {
        UCHAR buffer[16] = {};
        DWORD returned = 0xDEAD;
        SetLastError(0);
        EXPECT_FALSE(Send(handle, IOCTL_TEST_ANSWER, buffer, sizeof(buffer), &returned)) << handle;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << handle;
        // A refused handle leaves the byte count untouched.
        EXPECT_EQ(returned, 0xDEADu);
    }
    // The only events are those of the one Open and CloseHandle, so no refused request reached the
    // driver.
    EXPECT_EQ(State().Events(), "CUX");
    CloseHandle(event);
    ZwClose(kernelEvent);
}

TEST_F(FileApi, RequestCodesAskForTheirAccess)
{
    Sim::ProcessScope scope(client);
    // This handle is opened with read access only. IOCTL_TEST_WRITE_ONLY needs write access and is
    // denied; IOCTL_TEST_ANSWER is not.
    HANDLE readOnly = CreateFileW(L"\\\\.\\IoTest0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE readWrite = Open();
    AnswerRequest answer{STATUS_SUCCESS, 0, 0, 0};
    UserBuffer<AnswerRequest> request(client, 1, &answer);
    DWORD returned = 0;
    EXPECT_FALSE(Send(readOnly, IOCTL_TEST_WRITE_ONLY, request.get(), sizeof(answer), &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Send(readWrite, IOCTL_TEST_WRITE_ONLY, request.get(), sizeof(answer), &returned));
    EXPECT_TRUE(Send(readOnly, IOCTL_TEST_ANSWER, request.get(), sizeof(answer), &returned));
    CloseHandle(readOnly);
    CloseHandle(readWrite);
}

TEST_F(FileApi, OverlappedOpensAreNotOffered)
{
    Sim::ProcessScope scope(client);
    // An overlapped open is refused, and so is a creation disposition of 0. Neither reaches the
    // driver, so no events are recorded.
    EXPECT_EQ(CreateFileW(L"\\\\.\\IoTest0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(CreateFileW(L"\\\\.\\IoTest0", GENERIC_READ, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(State().Events(), "");
}

TEST_F(FileApi, DeletedDeviceServesItsOpenHandlesUntilTheyClose)
{
    // The handle is opened in the client's context, which ends before the device is deleted.
    HANDLE device = nullptr;
    {
        Sim::ProcessScope scope(client);
        device = Open();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }
    PDEVICE_OBJECT control = ControlDevice();
    UNICODE_STRING link = Name(L"\\DosDevices\\IoTest0");
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    // The device is deleted while a file on it is still open. It stays in the driver's list and in
    // pool until that file closes.
    IoDeleteDevice(control);
    State().deviceDeleted = true;
    EXPECT_EQ(driver->DeviceObject, control); // kept in the driver's list while a file is open

    Sim::ProcessScope scope(client);
    // The symbolic link is gone, so new opens fail even though the device still serves the old
    // handle.
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    AnswerRequest answer{STATUS_SUCCESS, 4, 0x22, 0};
    UserBuffer<AnswerRequest> request(client, 1, &answer);
    DWORD returned = 0;
    EXPECT_TRUE(Send(device, IOCTL_TEST_ANSWER, request.get(), sizeof(answer), &returned));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(Platform::PoolOutstanding().count("Devi"), 1u);
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(State().Events(), "CDUX");
    // The last close frees the deleted device and removes it from the driver's list.
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(Platform::PoolOutstanding().count("Devi"), 0u);
}

TEST_F(FileApi, RequestsFromA32BitProcessAreReportedAsSuch)
{
    for (Sim::Process* process : {&client, &client32}) {
        Sim::ProcessScope scope(*process);
        HANDLE device = Open();
        // A 32-bit process's buffers lie below 4 GB.
        auto answer = static_cast<ULONG*>(process->AllocateUserMemory(PAGE_SIZE));
        DWORD returned = 0;
        EXPECT_TRUE(Send(device, IOCTL_TEST_IS32BIT, answer, sizeof(ULONG), &returned));
        EXPECT_EQ(*answer, process->Is32Bit() ? 1u : 0u);
        // A null IRP asks about the current thread's process.
        EXPECT_EQ(IoIs32bitProcess(nullptr), process->Is32Bit() ? TRUE : FALSE); // the current thread
        process->FreeUserMemory(answer);
        CloseHandle(device);
    }
}

TEST_F(FileApi, A32BitProcessCannotPassMemoryAbove4GB)
{
    Sim::ProcessScope scope(client32);
    HANDLE device = Open();
    // A host heap allocation above 4 GB, checked at 620, cannot be a buffer of a 32-bit process.
    ULONG* high = new ULONG(0);
    ASSERT_GT(reinterpret_cast<ULONG_PTR>(high), 0xFFFFFFFFull);
    DWORD returned = 0;
    EXPECT_FALSE(Send(device, IOCTL_TEST_IS32BIT, high, sizeof(ULONG), &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    delete high;
    CloseHandle(device);
}

TEST_F(FileApi, EveryRequestAndBufferIsFreed)
{
    {
        Sim::ProcessScope scope(client);
        HANDLE device = Open();
        UserBuffer<UCHAR> buffer(client, 64);
        UserBuffer<UCHAR> output(client, 64);
        AnswerRequest request{STATUS_SUCCESS, 64, 1, 0};
        DWORD returned = 0;
        for (int i = 0; i < 10; ++i) {
            // The reply overwrites the request each time, so the request is copied in again before
            // every send.
            std::memcpy(buffer.get(), &request, sizeof(request)); // the reply overwrites it
            EXPECT_TRUE(Send(device, IOCTL_TEST_ANSWER, buffer.get(), 64, &returned));
            EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, nullptr, 0, output.get(), 64,
                                        &returned, nullptr));
        }
        CloseHandle(device);
    }
    // After the unload, the driver pointer is cleared so the fixture keeps no pointer to the
    // unloaded driver.
    Platform::UnloadDriver(driver);
    driver = nullptr;
    auto outstanding = Platform::PoolOutstanding();
    // Ten rounds of buffered and direct requests, the open and close, and the unload must leave
    // none of these pool tags outstanding.
    for (const char* tag : {"Irp ", "IoBf", "Mdl ", "MmSa", "IoNm", "File", "Devi", "Driv"}) {
        EXPECT_EQ(outstanding.count(tag), 0u) << tag;
    }
}

} // namespace
} // namespace IoTest
