// Mapping the client's shared buffer: from 64-bit and 32-bit processes, the second mapping that
// replaces the first with zeroed rings, the geometry checks that no client value can overflow,
// buffers that cannot be locked, and the unmapping.
#include "Tests/Sys/AsioFixture.h"

namespace SysTest {
namespace {

class AsioMapTest : public AsioFixture
{
};

TEST_F(AsioMapTest, BothProcessFormsMapTheBlockAndLayTheRingsOut)
{
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        ULONG bytes = SharedBytes(64, 4);
        UCHAR* block = SharedBlock(*process, bytes);
        ASSERT_EQ(STATUS_SUCCESS, Map(*process, block, bytes, 64, 4096)) << process->Name();
        AsioSession* session = Session();
        ASSERT_NE(nullptr, session->header);
        EXPECT_EQ(104u, RingPositionService(session, RING_GET_DATA_OFFSET, 0));
        EXPECT_EQ(4096u, session->ringFrames);
        EXPECT_EQ(4u, session->bytesPerSample);
        // Capture node i on input ring i, playback node j on the ring after the six inputs.
        EXPECT_EQ(session->ringBase + 3 * 4096 * 4, session->nodes[3].start);
        EXPECT_EQ(session->ringBase + 7 * 4096 * 4, session->nodes[kAsioPlaybackNodeBase + 1].start);
        EXPECT_EQ(session->inputLead, session->nodes[0].frameOffset);
        // The kernel's view is the client's block.
        SetHeaderField(session, offsetof(SharedBufferHeader, clientPeriod), 9);
        {
            Sim::ProcessScope scope(*process);
            EXPECT_EQ(9u, reinterpret_cast<SharedBufferHeader*>(block)->clientPeriod);
        }
        SessionInfoBlock info = {};
        ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_GET_SESSION_INFO, &info, sizeof(info)));
        EXPECT_EQ(64u, info.periodFrames);
        EXPECT_EQ(info.sizes.minFrames, info.sizes.preferredFrames);
        EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
        EXPECT_EQ(nullptr, session->header);
        EXPECT_EQ(nullptr, session->mdl);
    }
}

TEST_F(AsioMapTest, ASecondMappingReplacesTheFirstWithZeroedRings)
{
    ULONG bytes = SharedBytes(32, 4);
    UCHAR* first = SharedBlock(Process64(), bytes);
    UCHAR* second = SharedBlock(Process64(), bytes);
    {
        Sim::ProcessScope scope(Process64());
        std::memset(second + 104, 0x5A, bytes - 104);
    }
    ASSERT_EQ(STATUS_SUCCESS, Map(Process64(), first, bytes, 32, 2048));
    PMDL firstMdl = Session()->mdl;
    ASSERT_EQ(STATUS_SUCCESS, Map(Process64(), second, bytes, 32, 2048));
    EXPECT_NE(nullptr, Session()->mdl);
    Sim::ProcessScope scope(Process64());
    bool zero = true;
    for (ULONG i = 104; i < bytes; ++i) {
        zero = zero && second[i] == 0;
    }
    EXPECT_TRUE(zero);
    // The first block is the client's alone again: freeing it is clean.
    (void)firstMdl;
    FreeBlock(Process64(), first);
}

struct GeometryCase
{
    const char* name;
    ULONG dataOffset;
    ULONG periodFrames;
    ULONG ringFrames;
    ULONG bufferBytes; // 0: exactly what the rings need
    ULONG allocated;   // bytes the process has
    NTSTATUS status;
};

TEST_F(AsioMapTest, ABlockWhoseGeometryDoesNotFitIsRefusedAndLeavesNoMapping)
{
    const ULONG exact = SharedBytes(16, 4);
    const GeometryCase cases[] = {
        {"fits exactly", 104, 16, 1024, 0, exact, STATUS_SUCCESS},
        {"data offset below the header", 100, 16, 1024, 0, exact, STATUS_INVALID_PARAMETER},
        {"data offset zero", 0, 16, 1024, 0, exact, STATUS_INVALID_PARAMETER},
        {"later data offset fits", 4096, 16, 1024, exact + 4096 - 104, exact + 4096, STATUS_SUCCESS},
        {"one byte short", 104, 16, 1024, exact - 1, exact, STATUS_INVALID_PARAMETER},
        {"no period", 104, 0, 1024, 0, exact, STATUS_INVALID_PARAMETER},
        {"no ring", 104, 16, 0, 0, exact, STATUS_INVALID_PARAMETER},
        {"header only", 104, 16, 1024, 103, exact, STATUS_INVALID_PARAMETER},
        // 10 x ringFrames x 4 wraps to a small number in 32 bits.
        {"ring size wrapping 32 bits", 104, 16, 0x6666667, 4096, 4096, STATUS_INVALID_PARAMETER},
        {"offset wrapping 32 bits", 0xFFFFFF00, 16, 1024, exact, exact, STATUS_INVALID_PARAMETER},
        {"more bytes than the process has", 104, 16, 1024, exact + 8192, exact, STATUS_INVALID_PARAMETER},
    };
    for (const GeometryCase& c : cases) {
        UCHAR* block = SharedBlock(Process64(), c.allocated, c.dataOffset);
        ULONG bytes = c.bufferBytes != 0 ? c.bufferBytes : exact;
        EXPECT_EQ(c.status, Map(Process64(), block, bytes, c.periodFrames, c.ringFrames)) << c.name;
        EXPECT_EQ(c.status == STATUS_SUCCESS, Session()->header != nullptr) << c.name;
        EXPECT_EQ(c.status == STATUS_SUCCESS, Session()->mdl != nullptr) << c.name;
        Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0);
    }
}

TEST_F(AsioMapTest, MemoryThatIsNotTheClientsOwnIsRefused)
{
    ULONG bytes = SharedBytes(16, 4);
    // Another process's block, a freed block, a read-only block, and a null address.
    UCHAR* other = SharedBlock(Process32(), bytes);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Map(Process64(), other, bytes, 16, 1024));
    UCHAR* freed = SharedBlock(Process64(), bytes);
    FreeBlock(Process64(), freed);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Map(Process64(), freed, bytes, 16, 1024));
    UCHAR* readOnly = SharedBlock(Process64(), bytes);
    {
        Sim::ProcessScope scope(Process64());
        Process64().ProtectUserMemory(readOnly, false);
    }
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Map(Process64(), readOnly, bytes, 16, 1024));
    {
        Sim::ProcessScope scope(Process64());
        Process64().ProtectUserMemory(readOnly, true);
    }
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Map(Process64(), nullptr, bytes, 16, 1024));
    // A block one byte off the header's alignment.
    UCHAR* aligned = SharedBlock(Process64(), bytes + 8);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Map(Process64(), aligned + 1, bytes, 16, 1024));
    EXPECT_EQ(nullptr, Session()->header);
}

// The client frees its block while the driver still has it mapped: the pages stay locked until
// the driver unmaps, so the driver's view stays valid.
TEST_F(AsioMapTest, ABlockFreedWhileMappedStaysValidUntilTheUnmap)
{
    ULONG bytes = SharedBytes(16, 4);
    UCHAR* block = SharedBlock(Process64(), bytes);
    ASSERT_EQ(STATUS_SUCCESS, Map(Process64(), block, bytes, 16, 1024));
    FreeBlock(Process64(), block);
    AsioSession* session = Session();
    SetHeaderField(session, offsetof(SharedBufferHeader, driverFrame), 5);
    EXPECT_EQ(5u, RingPositionService(session, RING_GET_DRIVER_FRAME, 0));
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
    EXPECT_EQ(0u, RingPositionService(session, RING_GET_DRIVER_FRAME, 0));
}

} // namespace
} // namespace SysTest
