// Registry keys: create and open by absolute and relative names, case-insensitivity, volatile
// keys, deletion, subkey enumeration, key handles, the IRQL rule and bad arguments.
#include "RegistryTestSupport.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ObHost.h"

#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace RegistryTest;

// The fixture creates this service key before each test, and tests open it by this absolute name.
const WCHAR kService[] = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxwm4420";

class RegistryKeys : public ::testing::Test
{
protected:
    // The machine member is constructed before SetUp runs, so this host-side create works on a
    // running machine. A failed ASSERT here ends the test before its body runs.
    void SetUp() override
    {
        ASSERT_TRUE(Platform::CreateRegistryKey(
            "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxwm4420"));
    }

    // Each test gets a fresh machine with default options, which is destroyed with the fixture.
    Sim::Machine machine;
};

TEST_F(RegistryKeys, CreateMakesTheKeyOnceAndThenOpensIt)
{
    HANDLE service = nullptr;
    ASSERT_EQ(OpenKey(&service, kService), STATUS_SUCCESS);
    // OpenKey's default attributes yield a kernel handle; passing OBJ_CASE_INSENSITIVE alone, as
    // the process-handle test does, gives a process handle.
    EXPECT_TRUE(Platform::IsKernelHandle(service));

    HANDLE parameters = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(CreateKey(&parameters, L"Parameters", service, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    // The disposition is REG_CREATED_NEW_KEY only when the name did not yet exist under the
    // parent.
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    HANDLE common = nullptr;
    ASSERT_EQ(CreateKey(&common, L"Common", parameters, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    // This value is read back later through a name and key path in a different case, which shows
    // value names also compare case-insensitively.
    EXPECT_EQ(SetDword(common, L"BufSize2", 7), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(common), STATUS_SUCCESS);

    // Again, by another spelling: the existing key is opened.
    ASSERT_EQ(CreateKey(&common, L"COMMON", parameters, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    // QueryData returns the raw bytes, so the DWORD 7 reads as {7, 0, 0, 0}.
    EXPECT_EQ(QueryData(common, L"bufsize2"), (std::vector<UCHAR>{7, 0, 0, 0}));
    // The host-side path is spelled in a different case throughout, so host lookups ignore case
    // just as kernel opens do.
    EXPECT_EQ(Platform::GetRegistryDword(
                  "\\REGISTRY\\MACHINE\\system\\currentcontrolset\\services\\VXWM4420\\parameters\\common",
                  "BufSize2"),
              7u);
    for (HANDLE h : {common, parameters, service}) {
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
}

TEST_F(RegistryKeys, OpensByAbsoluteAndRelativeNames)
{
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(&key, L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxwm4420"),
              STATUS_SUCCESS);
    HANDLE relative = nullptr;
    // A relative name with a null root is refused as bad syntax rather than as not found.
    ASSERT_EQ(OpenKey(&relative, L"CurrentControlSet\\Services", nullptr), STATUS_OBJECT_PATH_SYNTAX_BAD);
    HANDLE system = nullptr;
    ASSERT_EQ(OpenKey(&system, L"\\registry\\machine\\system"), STATUS_SUCCESS);
    // This mixed-case path, relative to the system key, reaches the same key as key, so a value
    // set through one handle is seen through the other.
    ASSERT_EQ(OpenKey(&relative, L"currentcontrolset\\SERVICES\\Vxwm4420", system), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(relative, L"Start", 3), STATUS_SUCCESS);
    EXPECT_EQ(QueryData(key, L"Start"), (std::vector<UCHAR>{3, 0, 0, 0}));

    // An empty name opens the root key itself.
    HANDLE same = nullptr;
    ASSERT_EQ(OpenKey(&same, L"", key), STATUS_SUCCESS);
    // The handle opened by an empty name is separate from key, yet it sees the value that was set
    // through relative.
    EXPECT_EQ(QueryData(same, L"Start"), (std::vector<UCHAR>{3, 0, 0, 0}));

    HANDLE registry = nullptr;
    // The top \Registry key itself can be opened.
    EXPECT_EQ(OpenKey(&registry, L"\\Registry"), STATUS_SUCCESS);
    for (HANDLE h : {key, system, relative, same, registry}) {
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
}

TEST_F(RegistryKeys, MissingKeysAndParents)
{
    // The handle is seeded with a non-null junk value, so the next check shows that a failed open
    // clears the output handle.
    HANDLE key = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_EQ(OpenKey(&key, L"\\Registry\\Machine\\SOFTWARE\\Missing"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    // When an intermediate name does not exist, the status is the same as when the last name does
    // not exist.
    EXPECT_EQ(OpenKey(&key, L"\\Registry\\Machine\\SOFTWARE\\Missing\\Deeper"), STATUS_OBJECT_NAME_NOT_FOUND);
    // Create makes only the last name: its parent must exist.
    EXPECT_EQ(CreateKey(&key, L"\\Registry\\Machine\\SOFTWARE\\Missing\\Deeper"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The failed create left no partial key behind.
    EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Missing"));
    // A path whose root is not \Registry gives STATUS_OBJECT_PATH_NOT_FOUND, unlike a name that
    // does not exist inside the registry.
    EXPECT_EQ(OpenKey(&key, L"\\Elsewhere\\Machine"), STATUS_OBJECT_PATH_NOT_FOUND);
    // Nothing but the machine and user roots lies directly under \Registry.
    EXPECT_EQ(CreateKey(&key, L"\\Registry\\Other"), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryKeys, VolatileKeysTakeOnlyVolatileSubkeys)
{
    HANDLE software = nullptr;
    ASSERT_EQ(OpenKey(&software, L"\\Registry\\Machine\\SOFTWARE"), STATUS_SUCCESS);
    HANDLE runtime = nullptr;
    // Runtime is volatile, and the next creates check which options a volatile parent accepts.
    ASSERT_EQ(CreateKey(&runtime, L"Runtime", software, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    HANDLE child = nullptr;
    EXPECT_EQ(CreateKey(&child, L"Stable", runtime, REG_OPTION_NON_VOLATILE), STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(CreateKey(&child, L"Passing", runtime, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    // The link and backup-restore options are refused as invalid parameters before any key is
    // made.
    EXPECT_EQ(CreateKey(&child, L"Bad", runtime, REG_OPTION_CREATE_LINK), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateKey(&child, L"Bad", runtime, REG_OPTION_BACKUP_RESTORE), STATUS_INVALID_PARAMETER);
    for (HANDLE h : {child, runtime, software}) {
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
}

TEST_F(RegistryKeys, DeleteTakesKeysWithoutSubkeysAndLeavesTheirHandlesDead)
{
    HANDLE service = nullptr;
    ASSERT_EQ(OpenKey(&service, kService), STATUS_SUCCESS);
    HANDLE parameters = nullptr;
    ASSERT_EQ(CreateKey(&parameters, L"Parameters", service), STATUS_SUCCESS);
    HANDLE common = nullptr;
    ASSERT_EQ(CreateKey(&common, L"Common", parameters), STATUS_SUCCESS);
    HANDLE second = nullptr;
    // second is another handle to the same Common key, used after the delete to show that every
    // handle goes dead.
    ASSERT_EQ(OpenKey(&second, L"Common", parameters), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(common, L"Use2ch", 1), STATUS_SUCCESS);

    // Parameters still has the subkey Common, so deleting it is refused.
    EXPECT_EQ(ZwDeleteKey(parameters), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ZwDeleteKey(common), STATUS_SUCCESS);
    // A second delete through the same handle reports the key as already deleted.
    EXPECT_EQ(ZwDeleteKey(common), STATUS_KEY_DELETED);
    EXPECT_FALSE(Platform::RegistryKeyExists(
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxwm4420\\Parameters\\Common"));

    // Every handle of the deleted key is dead; the name is free again.
    ULONG needed = 0;
    Name use2ch(L"Use2ch");
    // Even a size-only query with a null buffer returns STATUS_KEY_DELETED rather than a size.
    EXPECT_EQ(ZwQueryValueKey(second, use2ch, KeyValuePartialInformation, nullptr, 0, &needed),
              STATUS_KEY_DELETED);
    EXPECT_EQ(SetDword(second, L"Use2ch", 0), STATUS_KEY_DELETED);
    HANDLE child = nullptr;
    EXPECT_EQ(CreateKey(&child, L"Child", second), STATUS_KEY_DELETED);
    ULONG disposition = 0;
    HANDLE fresh = nullptr;
    // Under Parameters the same name is now created anew, not opened, and it carries none of the
    // deleted key's values.
    ASSERT_EQ(CreateKey(&fresh, L"Common", parameters, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(QueryData(fresh, L"Use2ch").empty());

    EXPECT_EQ(ZwDeleteKey(fresh), STATUS_SUCCESS);
    // With the new Common deleted too, Parameters has no subkeys left and can be deleted.
    EXPECT_EQ(ZwDeleteKey(parameters), STATUS_SUCCESS);
    // Handles to deleted keys must still be closed, and ZwClose succeeds on them.
    for (HANDLE h : {fresh, second, common, parameters, service}) {
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }

    // The roots stay.
    HANDLE machineKey = nullptr;
    ASSERT_EQ(OpenKey(&machineKey, L"\\Registry\\Machine\\SOFTWARE"), STATUS_SUCCESS);
    // Deleting the SOFTWARE root key is refused.
    EXPECT_EQ(ZwDeleteKey(machineKey), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ZwClose(machineKey), STATUS_SUCCESS);
}

TEST_F(RegistryKeys, EnumerateListsSubkeysInUpperCaseOrderWithExactSizes)
{
    HANDLE root = nullptr;
    ASSERT_EQ(CreateKey(&root, L"\\Registry\\Machine\\SOFTWARE\\Enum"), STATUS_SUCCESS);
    // The names are created out of order and in mixed case, so the enumeration order has to come
    // from sorting.
    for (const WCHAR* name : {L"beta", L"Alpha", L"gamma", L"_under"}) {
        HANDLE sub = nullptr;
        ASSERT_EQ(CreateKey(&sub, name, root), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(sub), STATUS_SUCCESS);
    }
    // Upper-cased, "_" (0x5F) sorts after the letters.
    const char* expected[] = {"Alpha", "beta", "gamma", "_under"};
    UCHAR buffer[64];
    ULONG needed = 0;
    // Index i returns the i-th subkey in sorted order, and each name keeps the case it was created
    // with.
    for (ULONG i = 0; i < 4; ++i) {
        ASSERT_EQ(ZwEnumerateKey(root, i, KeyBasicInformation, buffer, sizeof(buffer), &needed),
                  STATUS_SUCCESS);
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        // NameLength counts bytes, so it is halved to get the number of WCHARs.
        EXPECT_EQ(Utf8(info->Name, info->NameLength / 2), expected[i]);
        // needed is the 16-byte fixed part plus the name bytes; for example, "beta" gives 16 + 8 =
        // 24.
        EXPECT_EQ(needed, 16 + info->NameLength);
        // Creation stamps each subkey with a positive LastWriteTime.
        EXPECT_GT(info->LastWriteTime.QuadPart, 0);
    }
    // Index 4 is one past the four subkeys.
    EXPECT_EQ(ZwEnumerateKey(root, 4, KeyBasicInformation, buffer, sizeof(buffer), &needed),
              STATUS_NO_MORE_ENTRIES);

    // "Alpha": 16 + 10 bytes. Too small for the fixed part, then only the name is cut.
    EXPECT_EQ(ZwEnumerateKey(root, 0, KeyBasicInformation, buffer, 15, &needed), STATUS_BUFFER_TOO_SMALL);
    // Even when nothing fits, needed still reports the full 26 bytes.
    EXPECT_EQ(needed, 26u);
    // A 20-byte buffer holds the 16-byte fixed part and 4 of the name's 10 bytes. The partial
    // result comes with STATUS_BUFFER_OVERFLOW, and NameLength still gives the full length.
    EXPECT_EQ(ZwEnumerateKey(root, 0, KeyBasicInformation, buffer, 20, &needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 26u);
    EXPECT_EQ(reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)->NameLength, 10u);
    // Exactly 26 bytes is enough for the whole entry.
    EXPECT_EQ(ZwEnumerateKey(root, 0, KeyBasicInformation, buffer, 26, &needed), STATUS_SUCCESS);

    EXPECT_EQ(ZwClose(root), STATUS_SUCCESS);
}

TEST_F(RegistryKeys, EnumerateFullInformationCountsTheSubkey)
{
    Name className(L"Cls");
    Name keyName(L"\\Registry\\Machine\\SOFTWARE\\Full\\Child");
    HANDLE parent = nullptr;
    ASSERT_EQ(CreateKey(&parent, L"\\Registry\\Machine\\SOFTWARE\\Full"), STATUS_SUCCESS);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE child = nullptr;
    // Calling ZwCreateKey directly gives the child the class "Cls", which then shows up in the
    // full information read through the parent.
    ASSERT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &oa, 0, className, REG_OPTION_NON_VOLATILE, nullptr),
              STATUS_SUCCESS);
    HANDLE grandchild = nullptr;
    ASSERT_EQ(CreateKey(&grandchild, L"LongerName", child), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(child, L"A", 1), STATUS_SUCCESS);
    Name blob(L"Blob");
    UCHAR data[10] = {};
    ASSERT_EQ(ZwSetValueKey(child, blob, 0, REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);

    UCHAR buffer[64];
    ULONG needed = 0;
    // Full information at index 0 of Full describes the subkey Child, not Full itself.
    ASSERT_EQ(ZwEnumerateKey(parent, 0, KeyFullInformation, buffer, sizeof(buffer), &needed), STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_FULL_INFORMATION>(buffer);
    // The 44-byte fixed part is followed by the class, whose 3 WCHARs take 6 bytes, for 50 bytes
    // in all; ClassOffset points just past the fixed part.
    EXPECT_EQ(needed, 44u + 6u);
    EXPECT_EQ(info->ClassOffset, 44u);
    EXPECT_EQ(info->ClassLength, 6u);
    EXPECT_EQ(Utf8(info->Class, 3), "Cls");
    EXPECT_EQ(info->SubKeys, 1u);
    // MaxNameLen is the longest subkey name in bytes: "LongerName" has 10 WCHARs, which is 20
    // bytes.
    EXPECT_EQ(info->MaxNameLen, 20u);
    // Child has two values, "A" and "Blob". The longest value name, "Blob", is 8 bytes, and the
    // largest data is Blob's 10 bytes, which is more than A's 4.
    EXPECT_EQ(info->Values, 2u);
    EXPECT_EQ(info->MaxValueNameLen, 8u);
    EXPECT_EQ(info->MaxValueDataLen, 10u);
    // A 43-byte buffer is short of the fixed part, while 46 bytes holds the fixed part plus 2 of
    // the 6 class bytes and so gives a partial result.
    EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyFullInformation, buffer, 43, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyFullInformation, buffer, 46, &needed), STATUS_BUFFER_OVERFLOW);
    // Enumeration does not accept KeyNameInformation as a class.
    EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyNameInformation, buffer, sizeof(buffer), &needed),
              STATUS_INVALID_PARAMETER);
    for (HANDLE h : {grandchild, child, parent}) {
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
}

TEST_F(RegistryKeys, HandlesBelongToTheirProcessUnlessKernelHandles)
{
    Sim::Process& first = machine.CreateProcess("first.exe", false);
    Sim::Process& second = machine.CreateProcess("second.exe", true);
    HANDLE processHandle = nullptr;
    HANDLE kernelHandle = nullptr;
    {
        Sim::ProcessScope scope(first);
        // Without OBJ_KERNEL_HANDLE, the handle goes into the current process's table.
        ASSERT_EQ(OpenKey(&processHandle, kService, nullptr, OBJ_CASE_INSENSITIVE), STATUS_SUCCESS);
        EXPECT_FALSE(Platform::IsKernelHandle(processHandle));
        ASSERT_EQ(OpenKey(&kernelHandle, kService), STATUS_SUCCESS);
        EXPECT_EQ(SetDword(processHandle, L"Seen", 1), STATUS_SUCCESS);
    }
    {
        Sim::ProcessScope scope(second);
        // first's process handle does not resolve in second's handle table.
        EXPECT_EQ(SetDword(processHandle, L"Seen", 2), STATUS_INVALID_HANDLE);
        // A kernel handle works from any process, and the value it wrote is what first reads back.
        EXPECT_EQ(SetDword(kernelHandle, L"Seen", 3), STATUS_SUCCESS);
    }
    {
        Sim::ProcessScope scope(first);
        EXPECT_EQ(QueryData(processHandle, L"Seen"), (std::vector<UCHAR>{3, 0, 0, 0}));
        EXPECT_EQ(ZwClose(processHandle), STATUS_SUCCESS);
    }
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
    // After it is closed, the handle value no longer resolves.
    EXPECT_EQ(SetDword(kernelHandle, L"Seen", 4), STATUS_INVALID_HANDLE);

    // A handle of another type is not a key.
    KEVENT* event = static_cast<KEVENT*>(Platform::CreateObject(*ExEventObjectType, sizeof(KEVENT)));
    KeInitializeEvent(event, NotificationEvent, FALSE);
    HANDLE eventHandle = nullptr;
    ASSERT_EQ(Platform::InsertHandle(event, EVENT_ALL_ACCESS, true, &eventHandle), STATUS_SUCCESS);
    // The creation reference is dropped once the handle exists, so the handle alone keeps the
    // event alive.
    ObDereferenceObject(event);
    // A valid handle of the wrong type gives STATUS_OBJECT_TYPE_MISMATCH, both as a key to write
    // and as the root of an open.
    EXPECT_EQ(SetDword(eventHandle, L"Seen", 5), STATUS_OBJECT_TYPE_MISMATCH);
    HANDLE viaEvent = nullptr;
    EXPECT_EQ(OpenKey(&viaEvent, L"Sub", eventHandle), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ZwClose(eventHandle), STATUS_SUCCESS);

    // Key objects are counted: the handle holds the only reference.
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(&key, kService), STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(key, KEY_READ, *CmKeyObjectType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    // The count is 2: the handle's reference plus the one ObReferenceObjectByHandle just took.
    // Dropping ours before ZwClose leaves only the handle's reference.
    EXPECT_EQ(Platform::ObjectReferenceCount(object), 2);
    ObDereferenceObject(object);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryKeys, CallsAbovePassiveLevelAreVerifierFailures)
{
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(&key, kService), STATUS_SUCCESS);
    // While this scope is alive, verifier failures are thrown as exceptions, so each call below
    // can be caught.
    Platform::VerifierThrowScope scope;
    // Each lambda calls one registry entry point, and its handles and results are discarded
    // because only the verifier failure matters.
    const std::vector<std::function<void()>> calls = {
        [&] {
            HANDLE other;
            OpenKey(&other, kService);
        },
        [&] {
            HANDLE other;
            CreateKey(&other, L"Sub", key);
        },
        [&] { SetDword(key, L"x", 1); },
        [&] { QueryData(key, L"x"); },
        [&] { ZwDeleteKey(key); },
        [&] { ZwFlushKey(key); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        KIRQL old;
        // The IRQL is raised before each call and lowered after the catch, so every call starts
        // from the same level and the final ZwClose runs at the old level.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        try {
            calls[i]();
            // This line is reached only if the call returned without a verifier failure.
            ADD_FAILURE() << "no verifier failure";
        } catch (const Platform::VerifierFailure& failure) {
            EXPECT_NE(std::string(failure.what()).find("PASSIVE_LEVEL"), std::string::npos) << failure.what();
            // The message must also carry a path under Tests/Platform/Registry, so the failure
            // reports the test source making the call.
            EXPECT_NE(std::string(failure.what()).find("/Tests/Platform/Registry"), std::string::npos)
                << failure.what();
        }
        KeLowerIrql(old);
    }
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryKeys, BadArgumentsAreRefusedWithAStatus)
{
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(&key, kService), STATUS_SUCCESS);
    WCHAR text[] = L"\\Registry\\Machine";
    // This is a single 299-character name with a terminator, which is refused below as an invalid
    // name.
    std::vector<WCHAR> longName(300, L'n');
    longName.back() = 0;

    struct Case
    {
        const char* what;
        UNICODE_STRING name;
        HANDLE root;
        NTSTATUS expected;
    };
    // A UNICODE_STRING holds Length, MaximumLength and Buffer, with both lengths in bytes. Length
    // 5 is not a whole number of WCHARs, {8, 4} has Length above MaximumLength, text + 1 skips the
    // leading backslash so the name is relative, and 18 bytes keeps the leading backslash so the
    // name is absolute while a root is given.
    const Case cases[] = {
        {"odd length", {5, sizeof(text), text}, nullptr, STATUS_OBJECT_NAME_INVALID},
        {"length above maximum", {8, 4, text}, nullptr, STATUS_INVALID_PARAMETER},
        {"no buffer", {8, 8, nullptr}, nullptr, STATUS_INVALID_PARAMETER},
        {"relative name without root", {14, 16, text + 1}, nullptr, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"absolute name with root", {18, 20, text}, key, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"bad root handle", {0, 0, text}, reinterpret_cast<HANDLE>(0x7777), STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UNICODE_STRING name = c.name;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, c.root, nullptr);
        // out is seeded with a non-null value, so the check after ZwOpenKey shows that a failure
        // clears it.
        HANDLE out = reinterpret_cast<HANDLE>(0x1);
        EXPECT_EQ(ZwOpenKey(&out, KEY_READ, &oa), c.expected);
        EXPECT_EQ(out, nullptr);
        // ZwCreateKey must refuse the same attributes with the same status as ZwOpenKey.
        EXPECT_EQ(ZwCreateKey(&out, KEY_READ, &oa, 0, nullptr, 0, nullptr), c.expected);
    }

    HANDLE out = nullptr;
    // An empty component between two backslashes, a trailing backslash and an overlong name are
    // each invalid names.
    EXPECT_EQ(OpenKey(&out, L"Parameters\\\\Common", key), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(CreateKey(&out, L"Trailing\\", key), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(CreateKey(&out, longName.data(), key), STATUS_OBJECT_NAME_INVALID);

    Name name(L"\\Registry\\Machine");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // A null handle pointer and null attributes are both refused.
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, &oa), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwOpenKey(&out, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    // An OBJECT_ATTRIBUTES Length of 0 makes the attributes invalid. They are initialised again on
    // the next line, so the class check has valid attributes.
    oa.Length = 0;
    EXPECT_EQ(ZwOpenKey(&out, KEY_READ, &oa), STATUS_INVALID_PARAMETER);
    InitializeObjectAttributes(&oa, name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // A class string with the odd Length 3 is refused.
    UNICODE_STRING badClass{3, 4, text};
    EXPECT_EQ(ZwCreateKey(&out, KEY_READ, &oa, 0, &badClass, 0, nullptr), STATUS_INVALID_PARAMETER);

    ULONG needed;
    UCHAR buffer[32];
    // The result-length pointer is required even when the buffer is large enough, and a null
    // buffer with a nonzero length is refused.
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof(buffer), nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, nullptr, 16, &needed), STATUS_INVALID_PARAMETER);
    // Both a null handle and an unused handle value give STATUS_INVALID_HANDLE.
    EXPECT_EQ(ZwDeleteKey(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwFlushKey(reinterpret_cast<HANDLE>(0x5555)), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

} // namespace
