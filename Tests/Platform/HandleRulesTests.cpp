// Handles as the kernel keeps them: a handle opened without OBJ_KERNEL_HANDLE lands in the
// current process's table and works only in that process's context; a kernel handle works in
// every context. Routines that take object names refuse names of odd byte length.
#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Nt/IoHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include "Tests/Support/SystemThreads.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// This is the same key path that SetUp creates, so ZwOpenKey can find the key.
const WCHAR kService[] = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\HandleRules";

class HandleRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Platform::CreateRegistryKey(
            "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\HandleRules"));
    }

    // Runs `action` in the context of `process`, or of the system process when null.
    template <typename Action> static auto In(Sim::Process* process, Action action)
    {
        // The scope, when there is one, lasts until the action has returned, so the whole action
        // runs in that process's context.
        std::optional<Sim::ProcessScope> scope;
        if (process) {
            scope.emplace(*process);
        }
        return action();
    }

    static NTSTATUS OpenKey(HANDLE* key, ULONG attributes)
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kService);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | attributes, nullptr, nullptr);
        return ZwOpenKey(key, KEY_READ, &oa);
    }

    // The reference is checked as a kernel-mode caller and released at once. Only the status is
    // returned, and no reference is kept.
    static NTSTATUS Reference(HANDLE key)
    {
        PVOID object = nullptr;
        NTSTATUS status =
            ObReferenceObjectByHandle(key, KEY_READ, *CmKeyObjectType, KernelMode, &object, nullptr);
        if (NT_SUCCESS(status)) {
            ObDereferenceObject(object);
        }
        return status;
    }

    Sim::Machine machine;
    Sim::Process& first = machine.CreateProcess("first.exe", false);
    Sim::Process& second = machine.CreateProcess("second.exe", true);
};

TEST_F(HandleRules, AHandleWorksOnlyWhereItsTableIs)
{
    struct Case
    {
        const char* what;
        Sim::Process* opener; // null: the system process (a driver's own thread)
        ULONG attributes;
        bool kernelHandle;
        NTSTATUS fromSystem, fromFirst, fromSecond;
    };
    // An ordinary handle resolves only in the table of the process that opened it. A kernel handle
    // resolves in the system process and in both user processes.
    const Case cases[] = {
        {"system process, ordinary handle", nullptr, 0, false, STATUS_SUCCESS, STATUS_INVALID_HANDLE,
         STATUS_INVALID_HANDLE},
        {"system process, kernel handle", nullptr, OBJ_KERNEL_HANDLE, true, STATUS_SUCCESS, STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"caller's context, ordinary handle", &first, 0, false, STATUS_INVALID_HANDLE, STATUS_SUCCESS,
         STATUS_INVALID_HANDLE},
        {"caller's context, kernel handle", &first, OBJ_KERNEL_HANDLE, true, STATUS_SUCCESS, STATUS_SUCCESS,
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE key = nullptr;
        ASSERT_EQ(In(c.opener, [&] { return OpenKey(&key, c.attributes); }), STATUS_SUCCESS);
        EXPECT_EQ(Platform::IsKernelHandle(key), c.kernelHandle);
        EXPECT_EQ(In(nullptr, [&] { return Reference(key); }), c.fromSystem);
        EXPECT_EQ(In(&first, [&] { return Reference(key); }), c.fromFirst);
        EXPECT_EQ(In(&second, [&] { return Reference(key); }), c.fromSecond);
        // A close attempted in any other process fails and leaves the handle open; it is tried for
        // ordinary handles only.
        if (!c.kernelHandle) {
            // Closing from another context fails and leaves the handle open.
            Sim::Process* other = c.opener ? &second : &first;
            EXPECT_EQ(In(other, [&] { return ZwClose(key); }), STATUS_INVALID_HANDLE);
        }
        // After the close in the opener's context, the handle no longer resolves.
        EXPECT_EQ(In(c.opener, [&] { return ZwClose(key); }), STATUS_SUCCESS);
        EXPECT_EQ(In(c.opener, [&] { return Reference(key); }), STATUS_INVALID_HANDLE);
    }
}

TEST_F(HandleRules, ASystemThreadHandleIsAlwaysAKernelHandle)
{
    HANDLE thread = nullptr;
    {
        // As a dispatch routine would, in the caller's context and without OBJ_KERNEL_HANDLE.
        Sim::ProcessScope scope(first);
        // The handle is created in first's context without OBJ_KERNEL_HANDLE, yet it comes out as
        // a kernel handle. That is why the join can run from the system process.
        ASSERT_EQ(PsCreateSystemThread(
                      &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
                  STATUS_SUCCESS);
    }
    EXPECT_TRUE(Platform::IsKernelHandle(thread));
    TestSupport::JoinSystemThread(thread); // from the system process
}

TEST_F(HandleRules, OddLengthNamesAreRefused)
{
    static WCHAR text[] = L"\\Device\\HandleRules";
    // Length is 5 bytes, which is not a whole number of WCHARs, while MaximumLength and Buffer are
    // those of the real name.
    UNICODE_STRING odd{5, sizeof(text), text};
    UNICODE_STRING good;
    RtlInitUnicodeString(&good, text);
    PDRIVER_OBJECT driver = nullptr;
    // The driver's entry routine does nothing and succeeds. The driver exists only so
    // IoCreateDevice has an owner.
    ASSERT_EQ(Platform::LoadDriver(
                  L"HandleRules", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, &driver),
              STATUS_SUCCESS);

    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &odd, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PFILE_OBJECT file = nullptr;
    // Every routine refuses the odd name with STATUS_OBJECT_NAME_INVALID, including
    // IoCreateSymbolicLink whether the odd name is the link or the target.
    const std::pair<const char*, std::function<NTSTATUS()>> calls[] = {
        {"ZwOpenKey", [&] { return ZwOpenKey(&handle, KEY_READ, &oa); }},
        {"ZwCreateKey", [&] { return ZwCreateKey(&handle, KEY_READ, &oa, 0, nullptr, 0, nullptr); }},
        {"IoCreateDevice",
         [&] { return IoCreateDevice(driver, 0, &odd, FILE_DEVICE_UNKNOWN, 0, FALSE, &device); }},
        {"IoCreateSymbolicLink (link)", [&] { return IoCreateSymbolicLink(&odd, &good); }},
        {"IoCreateSymbolicLink (target)", [&] { return IoCreateSymbolicLink(&good, &odd); }},
        {"IoDeleteSymbolicLink", [&] { return IoDeleteSymbolicLink(&odd); }},
        {"IoGetDeviceObjectPointer",
         [&] { return IoGetDeviceObjectPointer(&odd, FILE_READ_DATA, &file, &device); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        EXPECT_EQ(call.second(), STATUS_OBJECT_NAME_INVALID);
    }
    // The refused calls wrote no handle and no device.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(device, nullptr);

    // The even-length name works.
    ASSERT_EQ(IoCreateDevice(driver, 0, &good, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    IoDeleteDevice(device);
    Platform::UnloadDriver(driver);
}

} // namespace
