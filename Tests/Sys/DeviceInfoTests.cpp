// The device-information requests: channels, speed, descriptor versions, the driver key's
// "InfPath" and the host controller's name.
#include "DriverFixture.h"

#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Shared/ControlCodeTable.h"
#include "Shared/ControlRecords.h"

#include <algorithm>
#include <cstring>

namespace SysTest {
namespace {

// Registry path that DriverKeyOptions hands to a unit as its driver key; the InfPath tests write
// their value under it, and a unit started without those options has no driver key.
const char kDriverKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{TEST}\\0000";

class DeviceInfoTest : public DriverFixture
{
protected:
    // With no unit, sends the request from the 64-bit process to unit 1 and checks that it
    // succeeded with 4 bytes; with a unit, sends it from kernel mode, which also reaches a
    // full-speed unit that has no link. The 0xAAAAAAAA start shows any output the driver did not
    // write.
    ULONG ValueOf(ULONG code, TestUnit* unit = nullptr)
    {
        ULONG value = 0xAAAAAAAA;
        if (unit == nullptr) {
            UserResult result = UserIoctl(Process64(), 1, code, &value, 4, 4);
            EXPECT_TRUE(result.ok) << std::hex << code;
            EXPECT_EQ(4u, result.bytes);
        } else {
            EXPECT_EQ(STATUS_SUCCESS, KernelIoctl(unit, code, &value, 4, 4).status);
        }
        return value;
    }

    // Fills the block with 0xC9 and puts a marker in reserved, so the tests can tell which bytes
    // the driver wrote; the longest-name test finds the marker unchanged.
    HostNameBlock HostName(ULONG unitNumber, UserResult* result = nullptr)
    {
        HostNameBlock block;
        std::memset(&block, 0xC9, sizeof(block));
        block.reserved = 0x12345678;
        UserResult sent = UserIoctl(Process64(), unitNumber, IOCTL_DEVICE_GET_HOST_NAME, &block,
                                    sizeof(block), sizeof(block));
        EXPECT_TRUE(sent.ok);
        if (result != nullptr) {
            *result = sent;
        }
        return block;
    }

    static std::vector<UCHAR> NameOf(const HostNameBlock& block)
    {
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(block.name);
        return std::vector<UCHAR>(bytes, bytes + block.nameBytes);
    }
    // The terminator sits at nameBytes + 8 in the block: 18 for a 10-byte name, 28 for 20 bytes,
    // 2050 for 2042.
    static bool TerminatedAt(const HostNameBlock& block, ULONG offset)
    {
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&block);
        return bytes[offset] == 0 && bytes[offset + 1] == 0;
    }
};

// Channels go through the 32-bit process with 8 bytes each way; reserved keeps its 0xEE fill, so
// the driver writes only valid and the two counts.
TEST_F(DeviceInfoTest, FixedAnswers)
{
    UnitOptions options;
    options.bcdDevice = 0x0123;
    StartUnit(options);
    ChannelCountBlock channels;
    std::memset(&channels, 0xEE, sizeof(channels));
    UserResult result = UserIoctl(Process32(), 1, IOCTL_DEVICE_GET_CHANNELS, &channels, 8, 8);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(1u, channels.valid);
    EXPECT_EQ(4, channels.outputCount);
    EXPECT_EQ(6, channels.inputCount);
    EXPECT_EQ(0xEEEE, channels.reserved);

    EXPECT_EQ(1u, ValueOf(IOCTL_DEVICE_GET_HIGH_SPEED));
    EXPECT_EQ(0u, ValueOf(IOCTL_DEVICE_GET_RESERVED));
    EXPECT_EQ(0u, ValueOf(IOCTL_DEVICE_GET_IN_USE));
    // The version is the bcd with each hex digit read as a decimal digit: 0x0123 gives 123.
    EXPECT_EQ(0x123u, ValueOf(IOCTL_DEVICE_GET_BCD));
    EXPECT_EQ(123u, ValueOf(IOCTL_DEVICE_GET_VERSION));
}

TEST_F(DeviceInfoTest, VersionReadsTheDescriptorDigitByDigit)
{
    struct Case
    {
        USHORT bcd;
        ULONG version;
    };
    // 0xFFFF gives 15*1000 + 15*100 + 15*10 + 15 = 16665. Each unit is stopped before the next
    // starts, so every one is reached as the first unit.
    for (Case c : {Case{0x0105, 105}, Case{0x1234, 1234}, Case{0x0000, 0}, Case{0xFFFF, 16665}}) {
        TestUnit* unit = StartUnit(FullSpeedOptions(c.bcd));
        EXPECT_EQ(c.bcd, ValueOf(IOCTL_DEVICE_GET_BCD, unit));
        EXPECT_EQ(c.version, ValueOf(IOCTL_DEVICE_GET_VERSION, unit));
        EXPECT_EQ(0u, ValueOf(IOCTL_DEVICE_GET_HIGH_SPEED, unit));
        StopUnit(unit);
    }
    // A unit with no device descriptor answers 0 for both the bcd and the version.
    UnitOptions bareOptions = FullSpeedOptions();
    bareOptions.hasDescriptor = false;
    TestUnit* bare = StartUnit(bareOptions);
    EXPECT_EQ(0u, ValueOf(IOCTL_DEVICE_GET_BCD, bare));
    EXPECT_EQ(0u, ValueOf(IOCTL_DEVICE_GET_VERSION, bare));
}

TEST_F(DeviceInfoTest, HostNameOfExactlyTheLongestLength)
{
    UnitOptions options;
    // 1021 UTF-16 characters make 2042 bytes, the longest name the block holds; the reply is 2056
    // bytes and the terminator follows at 2050.
    std::u16string name(1021, u'h');
    options.hostName.reportedBytes = 2042;
    options.hostName.nameBytes = Utf16Bytes(name);
    StartUnit(options);
    UserResult result;
    HostNameBlock block = HostName(1, &result);
    EXPECT_EQ(2056u, result.bytes);
    EXPECT_EQ(0x12345678u, block.reserved);
    EXPECT_EQ(2042u, block.nameBytes);
    EXPECT_EQ(Utf16Bytes(name), NameOf(block));
    EXPECT_TRUE(TerminatedAt(block, 2050));
}

TEST_F(DeviceInfoTest, LongerReportedNameIsCut)
{
    UnitOptions options;
    // 3000 reported bytes are cut to 2042, keeping the first 1021 characters.
    options.hostName.reportedBytes = 3000;
    options.hostName.nameBytes = Utf16Bytes(std::u16string(1500, u'x'));
    StartUnit(options);
    HostNameBlock block = HostName(1);
    EXPECT_EQ(2042u, block.nameBytes);
    EXPECT_EQ(Utf16Bytes(std::u16string(1021, u'x')), NameOf(block));
    EXPECT_TRUE(TerminatedAt(block, 2050));
}

TEST_F(DeviceInfoTest, ShortNameIsTerminatedRightAfterItAndUnitsOnOneControllerAgree)
{
    UnitOptions options;
    options.hostName.reportedBytes = 10;
    options.hostName.nameBytes = Utf16Bytes(u"EHCI0");
    // Both units get the same options and so share one reported name; each completes 3 ms late and
    // must still agree with the other.
    options.hostName.delayMs = 3; // the bus completes it later
    StartUnit(options);
    StartUnit(options);
    HostNameBlock first = HostName(1);
    HostNameBlock second = HostName(2);
    EXPECT_EQ(10u, first.nameBytes);
    EXPECT_EQ(Utf16Bytes(u"EHCI0"), NameOf(first));
    EXPECT_TRUE(TerminatedAt(first, 18));
    EXPECT_EQ(first.nameBytes, second.nameBytes);
    EXPECT_EQ(NameOf(first), NameOf(second));
}

TEST_F(DeviceInfoTest, UnavailableHostNameAnswersNoHostName)
{
    UnitOptions options;
    // On failure the request still succeeds and answers "NoHostName": 10 characters, 20 bytes,
    // terminated at 28.
    options.hostName.status = STATUS_NOT_SUPPORTED;
    StartUnit(options);
    UserResult result;
    HostNameBlock block = HostName(1, &result);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(20u, block.nameBytes);
    EXPECT_EQ(Utf16Bytes(u"NoHostName"), NameOf(block));
    EXPECT_TRUE(TerminatedAt(block, 28));
}

TEST_F(DeviceInfoTest, HostNameWithoutPoolAnswersMinusOne)
{
    TestUnit* unit = StartUnit();
    HostNameBlock block = {};
    // The request is built: the next allocation is the driver's reply buffer.
    RequestResult result = KernelIoctl(unit, IOCTL_DEVICE_GET_HOST_NAME, &block, sizeof(block), sizeof(block),
                                       [] { Platform::PoolFailNextAllocations(1); });
    // Clears any injected failure left unused, so later allocations in the test run normally.
    Platform::PoolFailNextAllocations(0);
    // Without the reply buffer the status is 0xFFFFFFFF, yet the information still reports the
    // whole block's size.
    EXPECT_EQ(static_cast<NTSTATUS>(0xFFFFFFFF), result.status);
    EXPECT_EQ(sizeof(block), result.information);
}

TEST_F(DeviceInfoTest, InfPathIsCopiedAfterTheFirstFourBytes)
{
    const std::u16string inf = u"oem12.inf";
    ASSERT_TRUE(Platform::SetRegistryValue(kDriverKey, "InfPath", REG_SZ, inf.c_str(),
                                           static_cast<ULONG>((inf.size() + 1) * 2)));
    StartUnit(DriverKeyOptions(kDriverKey));
    // Here dataBytes is (9 + 1) * 2 = 20, so the value fills bytes 4 to 23 of the reply.
    const ULONG dataBytes = static_cast<ULONG>((inf.size() + 1) * 2);

    // The client's one buffer serves as input and output: its first four bytes come back as
    // they were.
    std::vector<UCHAR> buffer(64, 0xEE);
    UserResult result = UserIoctl(Process64(), 1, IOCTL_DEVICE_GET_INF_PATH, buffer.data(), 4, 64);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(64u, result.bytes);
    EXPECT_EQ(std::vector<UCHAR>(4, 0xEE), std::vector<UCHAR>(buffer.begin(), buffer.begin() + 4));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 4, inf.c_str(), dataBytes));

    // Without input, nothing of the system buffer is stale: what the driver does not write is 0.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    result = UserIoctl(Process64(), 1, IOCTL_DEVICE_GET_INF_PATH, buffer.data(), 0, 64);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(std::vector<UCHAR>(4, 0), std::vector<UCHAR>(buffer.begin(), buffer.begin() + 4));
    EXPECT_EQ(std::vector<UCHAR>(64 - 4 - dataBytes, 0),
              std::vector<UCHAR>(buffer.begin() + 4 + dataBytes, buffer.end()));

    std::vector<UCHAR> tight(64, 0xEE);
    // An output of 4 + 20 = 24 bytes is just enough; one byte less fails with
    // STATUS_BUFFER_TOO_SMALL and returns no bytes.
    result = UserIoctl(Process64(), 1, IOCTL_DEVICE_GET_INF_PATH, tight.data(), 0, 4 + dataBytes);
    EXPECT_TRUE(result.ok);
    result = UserIoctl(Process64(), 1, IOCTL_DEVICE_GET_INF_PATH, tight.data(), 0, 4 + dataBytes - 1);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL), result.error);
    EXPECT_EQ(0u, result.bytes);
}

// 243 bytes of data are the most that are read: they land at offsets 4 to 246. At 244 bytes the
// request fails with STATUS_INVALID_HANDLE, the same answer as a missing value.
TEST_F(DeviceInfoTest, InfPathUpToTheQueryBufferAndNoFurther)
{
    StartUnit(DriverKeyOptions(kDriverKey));
    std::vector<UCHAR> data(243, 'a');
    ASSERT_TRUE(Platform::SetRegistryValue(kDriverKey, "InfPath", REG_BINARY, data.data(), 243));
    std::vector<UCHAR> buffer(300, 0);
    UserResult result = UserIoctl(Process64(), 1, IOCTL_DEVICE_GET_INF_PATH, buffer.data(), 0, 300);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(data, std::vector<UCHAR>(buffer.begin() + 4, buffer.begin() + 247));

    data.push_back('b');
    ASSERT_TRUE(Platform::SetRegistryValue(kDriverKey, "InfPath", REG_BINARY, data.data(), 244));
    result = UserIoctl(Process64(), 1, IOCTL_DEVICE_GET_INF_PATH, buffer.data(), 0, 300);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_INVALID_HANDLE), result.error);
}

TEST_F(DeviceInfoTest, InfPathWithoutKeyOrValueIsAnInvalidHandle)
{
    // noKey has no driver key at all; noValue has the key, but InfPath was never written under it
    // in this test.
    TestUnit* noKey = StartUnit();
    TestUnit* noValue = StartUnit(DriverKeyOptions(kDriverKey));
    for (TestUnit* unit : {noKey, noValue}) {
        std::vector<UCHAR> buffer(64, 0);
        RequestResult result = KernelIoctl(unit, IOCTL_DEVICE_GET_INF_PATH, buffer.data(), 0, 64);
        EXPECT_EQ(STATUS_INVALID_HANDLE, result.status);
        // Even when refused, the request reports the full 64-byte output length as its
        // information.
        EXPECT_EQ(64u, result.information);
    }
}

} // namespace
} // namespace SysTest
