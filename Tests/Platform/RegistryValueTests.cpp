// Registry values: the three information layouts with their exact sizes, too-small and
// overflowing buffers, set, delete and enumerate, and bad arguments.
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace RegistryTest;

// Each test runs on a diskless machine with one fresh key. The machine member exists from before
// SetUp until after TearDown, so the key can be created and closed inside it.
class RegistryValues : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Default options make the key non-volatile under SOFTWARE.
        ASSERT_EQ(CreateKey(&key, L"\\Registry\\Machine\\SOFTWARE\\Values"), STATUS_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(ZwClose(key), STATUS_SUCCESS); }

    Sim::Machine machine;
    HANDLE key = nullptr;
};

// One case stores a REG_BINARY value under the given name and size, then queries it with one
// information class.
struct LayoutCase
{
    const char* what;
    KEY_VALUE_INFORMATION_CLASS informationClass;
    const WCHAR* name;
    // The number of data bytes set before the query.
    ULONG dataSize;
    ULONG fixed;    // the fixed part of the layout
    ULONG required; // the whole answer
};

// Checks every boundary of one layout: nothing below the fixed part, a cut answer up to the
// required size, the whole answer from there, and nothing written beyond it.
TEST_F(RegistryValues, QueryAnswersEachLayoutWithItsExactSize)
{
    // Worked sizes: "BufSize2" is 8 characters or 16 bytes, so Basic needs 12+16=28. Full needs
    // 20+16=36, already a multiple of 4, plus 4 data bytes is 40. "Abc" is 6 bytes, so 26 rounds
    // up to 28, plus 4 is 32. The default value has an empty name, so Full is 20 plus its 2 data
    // bytes.
    const LayoutCase cases[] = {
        // Basic: 12 + name.
        {"basic", KeyValueBasicInformation, L"BufSize2", 4, 12, 12 + 16},
        // Full: 20 + name, rounded up to 4, + data.
        {"full, aligned name", KeyValueFullInformation, L"BufSize2", 4, 20, 36 + 4},
        {"full, name rounded up", KeyValueFullInformation, L"Abc", 4, 20, 28 + 4},
        {"full, long data", KeyValueFullInformation, L"As44", 300, 20, 28 + 300},
        {"full, default value", KeyValueFullInformation, L"", 2, 20, 20 + 2},
        // Partial: 12 + data.
        {"partial", KeyValuePartialInformation, L"BufSize2", 4, 12, 12 + 4},
        {"partial, empty data", KeyValuePartialInformation, L"Empty", 0, 12, 12},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Data bytes count up from 1, so a shifted or misplaced copy cannot compare equal.
        std::vector<UCHAR> data(c.dataSize);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<UCHAR>(i + 1);
        }
        Name name(c.name);
        ASSERT_EQ(ZwSetValueKey(key, name, 0, REG_BINARY, data.data(), c.dataSize), STATUS_SUCCESS);

        // Probes zero, one byte below the fixed part, the fixed part, one byte below the whole
        // answer, the whole answer, and 16 bytes more.
        const ULONG lengths[] = {0, c.fixed - 1, c.fixed, c.required - 1, c.required, c.required + 16};
        for (ULONG length : lengths) {
            // When the whole answer is only the fixed part, required-1 equals fixed-1 and has
            // already been probed.
            if (length == c.required - 1 && c.required == c.fixed) {
                continue;
            }
            SCOPED_TRACE(length);
            // Every byte starts as 0xEE, and there are 16 bytes past the largest length probed, so
            // any write beyond the given length shows.
            std::vector<UCHAR> buffer(c.required + 16, 0xEE);
            // A sentinel, so the test sees that the result is written even when the call fails.
            ULONG result = 0xDEAD;
            // A zero length passes no buffer at all.
            NTSTATUS status = ZwQueryValueKey(key, name, c.informationClass, length ? buffer.data() : nullptr,
                                              length, &result);
            // The result is the full required size in every outcome, including too small and
            // overflow.
            EXPECT_EQ(result, c.required);
            // Below the fixed part, the call fails without touching the buffer.
            if (length < c.fixed) {
                EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(buffer[0], 0xEE);
                continue;
            }
            // Between fixed and required, the call returns a cut answer with
            // STATUS_BUFFER_OVERFLOW; from required up, it succeeds.
            EXPECT_EQ(status, length < c.required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS);
            for (size_t i = length; i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], 0xEE) << "written past the buffer at " << i;
            }
            // The fixed part is whole whenever it fits.
            ULONG words[5];
            memcpy(words, buffer.data(), c.fixed);
            EXPECT_EQ(words[0], 0u); // TitleIndex
            EXPECT_EQ(words[1], static_cast<ULONG>(REG_BINARY));
            // The name length in bytes, two per WCHAR.
            ULONG nameLength = static_cast<ULONG>(Platform::WideLength(c.name) * 2);
            if (c.informationClass == KeyValueBasicInformation) {
                EXPECT_EQ(words[2], nameLength);
            } else if (c.informationClass == KeyValuePartialInformation) {
                EXPECT_EQ(words[2], c.dataSize);
            } else {
                // Full puts the data at the end of the answer, so DataOffset is the required size
                // minus the data size; for "Abc" that is 32 - 4 = 28.
                EXPECT_EQ(words[2], c.required - c.dataSize); // DataOffset
                EXPECT_EQ(words[3], c.dataSize);
                EXPECT_EQ(words[4], nameLength);
            }
            if (status == STATUS_SUCCESS) {
                // Basic carries no data. Partial puts its data right after its 12-byte fixed part,
                // which again equals required minus data size.
                ULONG dataOffset =
                    c.informationClass == KeyValueBasicInformation ? 0 : c.required - c.dataSize;
                if (dataOffset != 0) {
                    EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + dataOffset, buffer.begin() + c.required),
                              data);
                }
                // In Basic and Full, the name follows the fixed part directly.
                if (c.informationClass != KeyValuePartialInformation) {
                    EXPECT_EQ(memcmp(buffer.data() + c.fixed, c.name, nameLength), 0);
                }
            }
        }
    }
}

TEST_F(RegistryValues, DriverReadingPatternsFitExactly)
{
    // A DWORD read into the header, the name and four bytes fits; a longer value overflows.
    Name bufSize(L"BufSize2");
    ASSERT_EQ(SetDword(key, L"BufSize2", 12), STATUS_SUCCESS);
    // The struct's size counts its one-character Name array and padding, 24 bytes. With the
    // 16-byte name and 4 more, the buffer is 44 bytes against the 40 a DWORD needs.
    ULONG size =
        sizeof(KEY_VALUE_FULL_INFORMATION) + static_cast<PUNICODE_STRING>(bufSize)->Length + sizeof(ULONG);
    std::vector<UCHAR> buffer(size);
    ULONG result = 0;
    ASSERT_EQ(ZwQueryValueKey(key, bufSize, KeyValueFullInformation, buffer.data(), size, &result),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
    ULONG value = 0;
    // Reads the data where DataOffset points, instead of assuming it follows the name.
    memcpy(&value, buffer.data() + full->DataOffset, full->DataLength);
    EXPECT_EQ(value, 12u);
    // The layout's four bytes of slack after the name still hold an 8-byte value; 9 bytes do not fit.
    UCHAR longer[9] = {3, 0, 1};
    // 8 bytes need 36 + 8 = 44, exactly the buffer size.
    ASSERT_EQ(ZwSetValueKey(key, bufSize, 0, REG_BINARY, longer, 8), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(key, bufSize, KeyValueFullInformation, buffer.data(), size, &result),
              STATUS_SUCCESS);
    ASSERT_EQ(ZwSetValueKey(key, bufSize, 0, REG_BINARY, longer, sizeof(longer)), STATUS_SUCCESS);
    // 9 bytes need 45, one more than the buffer.
    EXPECT_EQ(ZwQueryValueKey(key, bufSize, KeyValueFullInformation, buffer.data(), size, &result),
              STATUS_BUFFER_OVERFLOW);

    // A string of 243 bytes fits a 255-byte partial buffer; 244 do not.
    Name infPath(L"InfPath");
    UCHAR path[244];
    memset(path, 'a', sizeof(path));
    UCHAR partial[255];
    // Partial needs 12 + 243 = 255 bytes, exactly the buffer.
    ASSERT_EQ(ZwSetValueKey(key, infPath, 0, REG_SZ, path, 243), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(key, infPath, KeyValuePartialInformation, partial, sizeof(partial), &result),
              STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(partial)->DataLength, 243u);
    ASSERT_EQ(ZwSetValueKey(key, infPath, 0, REG_SZ, path, 244), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(key, infPath, KeyValuePartialInformation, partial, sizeof(partial), &result),
              STATUS_BUFFER_OVERFLOW);
    // On overflow the result still gives the full size, 12 + 244.
    EXPECT_EQ(result, 256u);
}

TEST_F(RegistryValues, MissingValuesAndCaseInsensitiveNames)
{
    // Starts non-zero so that the reset to 0 on failure is visible.
    ULONG result = 77;
    UCHAR buffer[64];
    Name missing(L"Missing");
    EXPECT_EQ(ZwQueryValueKey(key, missing, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(ZwDeleteValueKey(key, missing), STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(SetDword(key, L"AsioLL2", 1), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, L"ASIOll2", 2), STATUS_SUCCESS); // the same value
    // The later value 2 replaced the first, read back as little-endian bytes.
    EXPECT_EQ(QueryData(key, L"asioll2"), (std::vector<UCHAR>{2, 0, 0, 0}));
    ASSERT_EQ(ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    auto* basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    EXPECT_EQ(Utf8(basic->Name, basic->NameLength / 2), "AsioLL2"); // the first spelling stays
    // Only one value exists, so index 1 is past the end.
    EXPECT_EQ(ZwEnumerateValueKey(key, 1, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_NO_MORE_ENTRIES);

    Name lower(L"asioll2");
    EXPECT_EQ(ZwDeleteValueKey(key, lower), STATUS_SUCCESS);
    // QueryData gives an empty vector once the value is gone.
    EXPECT_TRUE(QueryData(key, L"AsioLL2").empty());
}

TEST_F(RegistryValues, EnumerateKeepsTheOrderOfFirstSetting)
{
    // The empty name sets the default value, which takes its place in the order like any other
    // name.
    for (const WCHAR* name : {L"Use2ch", L"BufSize2", L"", L"FsSyncOff"}) {
        ASSERT_EQ(SetDword(key, name, 1), STATUS_SUCCESS);
    }
    ASSERT_EQ(SetDword(key, L"BufSize2", 5), STATUS_SUCCESS); // keeps its place
    Name use2ch(L"Use2ch");
    // Deleting the first value moves the others up one index.
    ASSERT_EQ(ZwDeleteValueKey(key, use2ch), STATUS_SUCCESS);

    const char* expected[] = {"BufSize2", "", "FsSyncOff"};
    UCHAR buffer[64];
    ULONG result = 0;
    for (ULONG i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ZwEnumerateValueKey(key, i, KeyValueFullInformation, buffer, sizeof(buffer), &result),
                  STATUS_SUCCESS);
        auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
        EXPECT_EQ(Utf8(full->Name, full->NameLength / 2), expected[i]);
        EXPECT_EQ(full->Type, static_cast<ULONG>(REG_DWORD));
        // Each DWORD answer ends four bytes after DataOffset.
        EXPECT_EQ(result, full->DataOffset + 4);
    }
    EXPECT_EQ(ZwEnumerateValueKey(key, 3, KeyValueFullInformation, buffer, sizeof(buffer), &result),
              STATUS_NO_MORE_ENTRIES);
    // Enumeration reports sizes as a query does.
    EXPECT_EQ(ZwEnumerateValueKey(key, 0, KeyValuePartialInformation, buffer, 11, &result),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 16u);
    // Thirteen bytes hold the fixed part but not all four data bytes.
    EXPECT_EQ(ZwEnumerateValueKey(key, 0, KeyValuePartialInformation, buffer, 13, &result),
              STATUS_BUFFER_OVERFLOW);
}

TEST_F(RegistryValues, SetStoresAnyTypeAndEmptyData)
{
    Name name(L"Multi");
    // sizeof counts the literal's own terminator after the explicit ones, so the data ends in two
    // zero characters.
    const WCHAR multi[] = L"one\0two\0";
    ASSERT_EQ(ZwSetValueKey(key, name, 0, REG_MULTI_SZ, const_cast<WCHAR*>(multi), sizeof(multi)),
              STATUS_SUCCESS);
    ULONG type = 0;
    EXPECT_EQ(QueryData(key, L"Multi", &type).size(), sizeof(multi));
    EXPECT_EQ(type, static_cast<ULONG>(REG_MULTI_SZ));

    // Any 32-bit type number is accepted, as is a null pointer with zero length; the earlier data
    // is replaced by none.
    ASSERT_EQ(ZwSetValueKey(key, name, 0, 0x12345678, nullptr, 0), STATUS_SUCCESS);
    UCHAR buffer[32];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryValueKey(key, name, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    // With no data, the answer is just the 12-byte fixed part.
    EXPECT_EQ(result, 12u);
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Type, 0x12345678u);
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->DataLength, 0u);
}

TEST_F(RegistryValues, BadArgumentsAreRefusedWithAStatus)
{
    WCHAR text[] = L"Value";
    // UNICODE_STRING is {Length, MaximumLength, Buffer}. These are an odd byte length, a length
    // above the maximum, and a null buffer with a non-zero length.
    UNICODE_STRING odd{3, 12, text};
    UNICODE_STRING overlong{12, 4, text};
    UNICODE_STRING noBuffer{2, 2, nullptr};
    // 16384 characters plus the terminator; the counted name built from this is refused.
    std::vector<WCHAR> tooLong(16385, L'v');
    tooLong.back() = 0;
    Name tooLongName(tooLong.data());
    Name good(L"Good");
    ULONG value = 1;
    UCHAR buffer[32];
    ULONG result = 0;

    // Each bad name, including a null pointer, is refused the same way by set, query and delete.
    for (PUNICODE_STRING bad : {&odd, &overlong, &noBuffer, static_cast<PUNICODE_STRING>(tooLongName),
                                static_cast<PUNICODE_STRING>(nullptr)}) {
        EXPECT_EQ(ZwSetValueKey(key, bad, 0, REG_DWORD, &value, 4), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ZwQueryValueKey(key, bad, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ZwDeleteValueKey(key, bad), STATUS_INVALID_PARAMETER);
    }
    // A null data pointer with a non-zero size is refused.
    EXPECT_EQ(ZwSetValueKey(key, good, 0, REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
    // One byte over 1 MiB is refused for lack of resources, while exactly 1 MiB is stored.
    std::vector<UCHAR> huge(1024 * 1024 + 1);
    EXPECT_EQ(ZwSetValueKey(key, good, 0, REG_BINARY, huge.data(), static_cast<ULONG>(huge.size())),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwSetValueKey(key, good, 0, REG_BINARY, huge.data(), static_cast<ULONG>(huge.size() - 1)),
              STATUS_SUCCESS);

    ASSERT_EQ(SetDword(key, L"Good", 1), STATUS_SUCCESS);
    // A null result pointer is refused even though the buffer is large enough.
    EXPECT_EQ(ZwQueryValueKey(key, good, KeyValuePartialInformation, buffer, sizeof(buffer), nullptr),
              STATUS_INVALID_PARAMETER);
    // A null buffer with a non-zero length is refused, unlike the zero-length probe in the layout
    // test.
    EXPECT_EQ(ZwQueryValueKey(key, good, KeyValuePartialInformation, nullptr, 16, &result),
              STATUS_INVALID_PARAMETER);
    // These information classes are refused by both query and enumerate.
    for (KEY_VALUE_INFORMATION_CLASS unsupported :
         {KeyValueFullInformationAlign64, KeyValuePartialInformationAlign64, KeyValueLayerInformation}) {
        EXPECT_EQ(ZwQueryValueKey(key, good, unsupported, buffer, sizeof(buffer), &result),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ZwEnumerateValueKey(key, 0, unsupported, buffer, sizeof(buffer), &result),
                  STATUS_INVALID_PARAMETER);
    }
    // A value never handed out as a handle gives STATUS_INVALID_HANDLE.
    EXPECT_EQ(ZwQueryValueKey(reinterpret_cast<HANDLE>(0x4444), good, KeyValuePartialInformation, buffer,
                              sizeof(buffer), &result),
              STATUS_INVALID_HANDLE);
}

} // namespace
