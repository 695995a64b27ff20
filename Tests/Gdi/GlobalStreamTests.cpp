// Global memory blocks and ole32's streams over them, the way the panel hands PNG bytes to GDI+:
// handles checked against live blocks, lock counts, and a stream that owns its block.
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(GlobalMemory, MovableBlocksLockToTheirAddressAndCountLocks)
{
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), 16u);
    auto* first = static_cast<uint8_t*>(GlobalLock(block));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(static_cast<void*>(first), block); // a movable handle is not the address
    EXPECT_EQ(GlobalLock(block), first);
    EXPECT_TRUE(GlobalUnlock(block));  // still locked once
    EXPECT_FALSE(GlobalUnlock(block)); // now unlocked
    EXPECT_FALSE(GlobalUnlock(block)); // not locked at all
    // A locked movable block cannot move.
    GlobalLock(block);
    EXPECT_EQ(GlobalReAlloc(block, 64, GMEM_MOVEABLE), nullptr);
    GlobalUnlock(block);
    EXPECT_EQ(GlobalReAlloc(block, 64, GMEM_MOVEABLE), block);
    EXPECT_EQ(GlobalSize(block), 64u);
    EXPECT_EQ(GlobalFree(block), nullptr);
    // Freed: every call refuses the handle.
    EXPECT_EQ(GlobalFree(block), block);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GlobalSize(block), 0u);
}

TEST(GlobalMemory, FixedBlocksAreTheirOwnAddress)
{
    HGLOBAL block = GlobalAlloc(GPTR, 8);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalLock(block), block);
    EXPECT_EQ(static_cast<uint8_t*>(block)[7], 0);
    EXPECT_EQ(GlobalAlloc(0x8000, 8), nullptr); // unknown flags
    EXPECT_EQ(GlobalFree(block), nullptr);
}

class StreamFixture : public ::testing::Test
{
protected:
    IStream* stream = nullptr;
    HGLOBAL block = nullptr;
    void SetUp() override
    {
        block = GlobalAlloc(GMEM_MOVEABLE, 5);
        memcpy(GlobalLock(block), "hello", 5);
        GlobalUnlock(block);
        ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
    }
    void TearDown() override
    {
        if (stream != nullptr) {
            stream->Release();
        }
    }
};

TEST_F(StreamFixture, ReadsSeeksAndReportsItsSize)
{
    char buffer[8] = {};
    ULONG read = 0;
    ASSERT_EQ(stream->Read(buffer, 3, &read), S_OK);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(memcmp(buffer, "hel", 3), 0);
    ASSERT_EQ(stream->Read(buffer, 8, &read), S_OK); // fewer than asked at the end
    EXPECT_EQ(read, 2u);
    LARGE_INTEGER move{};
    move.QuadPart = -2;
    ULARGE_INTEGER position{};
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, &position), S_OK);
    EXPECT_EQ(position.QuadPart, 3u);
    move.QuadPart = -10;
    EXPECT_NE(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 5u);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();
    void* other = reinterpret_cast<void*>(1);
    const IID random = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(stream->QueryInterface(random, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

TEST_F(StreamFixture, WritesGrowTheBlock)
{
    LARGE_INTEGER end{};
    ASSERT_EQ(stream->Seek(end, STREAM_SEEK_END, nullptr), S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write(" world", 6, &written), S_OK);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(GlobalSize(block), 11u);
    EXPECT_EQ(memcmp(GlobalLock(block), "hello world", 11), 0);
    GlobalUnlock(block);
}

TEST_F(StreamFixture, TheLastReleaseFreesTheBlockOnlyWhenAskedTo)
{
    stream->AddRef();
    stream->Release();
    EXPECT_EQ(GlobalSize(block), 5u); // a reference remains
    stream->Release();
    stream = nullptr;
    EXPECT_EQ(GlobalFree(block), block); // already freed by the stream

    HGLOBAL kept = GlobalAlloc(GMEM_MOVEABLE, 4);
    IStream* borrowing = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(kept, FALSE, &borrowing), S_OK);
    borrowing->Release();
    EXPECT_EQ(GlobalFree(kept), nullptr); // still ours to free
}

TEST(Stream, RefusesBadArguments)
{
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
    HGLOBAL gone = GlobalAlloc(GMEM_MOVEABLE, 4);
    GlobalFree(gone);
    IStream* stream = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(CreateStreamOnHGlobal(gone, TRUE, &stream), E_INVALIDARG);
    EXPECT_EQ(stream, nullptr);
    // With no block, the stream makes its own.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    EXPECT_EQ(stream->Write("abc", 3, &written), S_OK);
    stream->Release();
}

} // namespace
