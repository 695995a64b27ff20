// The .res parser on hand-made files: the records it accepts (ids, names, alignment, language)
// and the malformed files it refuses instead of reading past their end.
#include "Platform/Resources/ResourceHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ResourceTest {
namespace {

// Builds a .res file record by record.
class ResWriter
{
public:
    ResWriter() { Record(Id(0), Id(0), 0, {}); }

    static std::vector<BYTE> Id(WORD id) { return {0xFF, 0xFF, BYTE(id), BYTE(id >> 8)}; }
    static std::vector<BYTE> Name(const std::string& text)
    {
        std::vector<BYTE> out;
        for (char c : text) {
            out.push_back(BYTE(c));
            out.push_back(0);
        }
        out.push_back(0);
        out.push_back(0);
        return out;
    }

    ResWriter& Record(const std::vector<BYTE>& type, const std::vector<BYTE>& name, WORD language,
                      const std::vector<BYTE>& data)
    {
        std::vector<BYTE> header;
        header.insert(header.end(), type.begin(), type.end());
        header.insert(header.end(), name.begin(), name.end());
        while (header.size() % 4) {
            header.push_back(0);
        }
        const BYTE fixed[16] = {0, 0, 0, 0, 0x30, 0x10, BYTE(language), BYTE(language >> 8)};
        header.insert(header.end(), fixed, fixed + 16);
        Dword(DWORD(data.size()));
        Dword(DWORD(header.size() + 8));
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        while (bytes.size() % 4) {
            bytes.push_back(0);
        }
        return *this;
    }

    void Dword(DWORD v)
    {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(BYTE(v >> (8 * i)));
        }
    }

    std::vector<BYTE> bytes;
};

TEST(ResFile, RecordsWithIdsNamesAndOddSizes)
{
    ResWriter w;
    w.Record(ResWriter::Name("png_0420"), ResWriter::Id(282), 0, {1, 2, 3});
    w.Record(ResWriter::Id(6), ResWriter::Name("ab"), 0x0407, {9, 8, 7, 6, 5});
    std::vector<Platform::ResourceRecord> records;
    std::string error;
    ASSERT_TRUE(Platform::ParseResFile(w.bytes, &records, &error)) << error;
    ASSERT_EQ(records.size(), 2u); // the empty marker record is not a resource
    EXPECT_FALSE(records[0].type.isId);
    EXPECT_EQ(records[0].type.text, u"PNG_0420"); // names compare in upper case
    EXPECT_TRUE(records[0].name.isId);
    EXPECT_EQ(records[0].name.id, 282);
    EXPECT_EQ(records[0].size, 3u);
    EXPECT_EQ(records[0].data[2], 3);
    EXPECT_EQ(records[1].name.text, u"AB");
    EXPECT_EQ(records[1].language, 0x0407);
    EXPECT_EQ(records[1].size, 5u);
    EXPECT_EQ(records[1].data[0], 9);
}

TEST(ResFile, MalformedFilesAreRefused)
{
    ResWriter good;
    good.Record(ResWriter::Id(10), ResWriter::Id(1), 0, {1, 2, 3, 4});
    const size_t second = 32; // offset of the second record's header
    struct Case
    {
        const char* what;
        std::vector<BYTE> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty file", {}});
    cases.push_back({"shorter than a header", std::vector<BYTE>(good.bytes.begin(), good.bytes.begin() + 6)});
    {
        ResWriter w;
        w.bytes[8] = 5; // the first record is not the empty marker
        cases.push_back({"no empty first record", w.bytes});
    }
    {
        std::vector<BYTE> b = good.bytes;
        b[second] = 0xF0; // data size far beyond the file
        cases.push_back({"data past the end", b});
    }
    {
        std::vector<BYTE> b = good.bytes;
        b[second + 4] = 0x30;
        b[second + 5] = 0x30; // header size past the end
        cases.push_back({"header past the end", b});
    }
    {
        std::vector<BYTE> b = good.bytes;
        b[second + 4] = 0x1E; // not a multiple of four
        cases.push_back({"unaligned header size", b});
    }
    {
        // A name string without its terminating null inside the header.
        ResWriter w;
        w.Record(ResWriter::Id(10), ResWriter::Name("ABCDEFGHIJKLMN"), 0, {});
        std::vector<BYTE> b = w.bytes;
        b[second + 4] = 36; // the header ends inside the name
        cases.push_back({"unterminated name", b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Platform::ResourceRecord> records;
        std::string error;
        EXPECT_FALSE(Platform::ParseResFile(c.bytes, &records, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(ResFile, MissingFileIsReported)
{
    std::string error;
    EXPECT_EQ(Platform::LoadResourceModule("/nonexistent/VXDP4420.res", u"x.exe", &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

} // namespace
} // namespace ResourceTest
