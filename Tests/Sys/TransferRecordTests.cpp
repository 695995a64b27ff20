// Transfer records: the isochronous URB sizes per speed, the operations each kind has, and the
// plain record set that frees everything when one allocation fails.
#include "DriverFixture.h"

#include "Platform/Nt/ExHost.h"
#include "Sys/sysw10/PoolTags.h"
#include "Sys/sysw10/TransferRecord.h"
#include "Sys/sysw10/UsbPipe.h"

#include <string>

namespace SysTest {
namespace {

using Platform::PoolFailNextAllocations;
using Platform::PoolOutstandingForTag;

struct IsoCase
{
    const char* name;
    ULONG frames;
    ULONG highSpeed;
    ULONG packets;
    ULONG urbSize;
};

class IsoUrbSizes : public DriverFixture, public ::testing::WithParamInterface<IsoCase>
{
};

TEST_P(IsoUrbSizes, PacketsAndUrbSize)
{
    const IsoCase& c = GetParam();
    PlaybackRecord playback;
    CaptureRecord capture;
    for (IsoRecord* record : {static_cast<IsoRecord*>(&playback), static_cast<IsoRecord*>(&capture)}) {
        ASSERT_EQ(1u, record->AllocateIsoUrb(c.frames, c.highSpeed, 24));
        EXPECT_EQ(c.packets, record->packetCount);
        EXPECT_EQ(c.urbSize, record->isoUrbSize);
        EXPECT_EQ(c.urbSize, record->urbSize);
        EXPECT_EQ(96u, record->unitBytes);
        EXPECT_EQ(1u, record->HasUrb());
        EXPECT_EQ(c.urbSize, PoolOutstandingForTag(kTagUrb).bytes);
        record->FreeUrb();
        EXPECT_EQ(0u, record->HasUrb());
        EXPECT_EQ(0u, record->isoUrbSize);
        EXPECT_EQ(0u, record->packetCount);
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, IsoUrbSizes,
                         ::testing::Values(IsoCase{"HighSpeed4ms", 4, 1, 32, 536},
                                           IsoCase{"FullSpeed4ms", 4, 0, 4, 200},
                                           IsoCase{"HighSpeed1ms", 1, 1, 8, 248},
                                           IsoCase{"HighSpeed10ms", 10, 1, 80, 1112}),
                         [](const auto& info) { return std::string(info.param.name); });

using TransferRecordTest = DriverFixture;

TEST_F(TransferRecordTest, EachKindHasItsOwnOperations)
{
    PlainRecord plain;
    PlaybackRecord playback;
    CaptureRecord capture;
    EXPECT_EQ(72u, plain.RecordSize());
    EXPECT_EQ(144u, playback.RecordSize());
    EXPECT_EQ(120u, capture.RecordSize());
    TransferRecord* all[] = {&plain, &playback, &capture};
    PrepareRecords(all, 3);

    EXPECT_EQ(0u, plain.AllocateIsoUrb(4, 1, 24));
    EXPECT_EQ(0u, plain.AllocateContiguousBuffer(64));
    EXPECT_EQ(0u, playback.AllocateUrb());
    EXPECT_EQ(0u, playback.AllocatePoolBuffer(64));
    EXPECT_EQ(0u, plain.HasUrb() | plain.HasBuffer() | playback.HasUrb() | playback.HasBuffer());

    ASSERT_EQ(1u, plain.AllocateUrb());
    EXPECT_EQ(kPlainUrbSize, plain.urbSize);
    ASSERT_EQ(1u, plain.AllocatePoolBuffer(8));
    ASSERT_EQ(1u, capture.AllocateContiguousBuffer(81920));
    ASSERT_EQ(1u, capture.AllocateIsoUrb(3, 1, 24));
    EXPECT_EQ(plain.urb, *plain.UrbField());
    EXPECT_EQ(capture.buffer, capture.Buffer());
    const UCHAR* bytes = static_cast<const UCHAR*>(capture.Buffer());
    EXPECT_EQ(0, bytes[0] | bytes[81919]);
    FreeRecords(all, 3);
    EXPECT_EQ(0u, plain.HasUrb() | plain.HasBuffer() | capture.HasUrb() | capture.HasBuffer());
    EXPECT_TRUE(PoolOutstandingForTag(kTagUrb).allocations == 0 &&
                PoolOutstandingForTag(kTagTransfer).allocations == 0);
}

class PlainSetTest : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        TestUnit* unit = StartUnit();
        pipe_.owner = &unit->adapter->usbDevice;
        // The started unit holds its own transfers (the MIDI pipes'): count the set's on top.
        transfersBefore_ = PoolOutstandingForTag(kTagTransfer).allocations;
        urbsBefore_ = PoolOutstandingForTag(kTagUrb).allocations;
    }
    ULONG transfersBefore_ = 0;
    ULONG urbsBefore_ = 0;
    StatusPipeBase pipe_;
    PlainRecord records_[kRecordsPerSet];
};

TEST_F(PlainSetTest, ThirtyTwoRecordsWithPacketUrbAndBuffer)
{
    ASSERT_EQ(1u, PreparePlainSet(&pipe_, records_, kRecordsPerSet, 8));
    CCHAR expectedStack = (CCHAR)(pipe_.owner->physicalDeviceObject->StackSize + 1);
    for (PlainRecord& record : records_) {
        ASSERT_NE(nullptr, record.irp);
        EXPECT_EQ(expectedStack, record.irp->StackCount);
        EXPECT_EQ(8u, record.bufferSize);
    }
    EXPECT_EQ(transfersBefore_ + 32u, PoolOutstandingForTag(kTagTransfer).allocations);
    TransferRecord* all[kRecordsPerSet];
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        all[i] = &records_[i];
    }
    FreeRecords(all, kRecordsPerSet);
    EXPECT_EQ(transfersBefore_, PoolOutstandingForTag(kTagTransfer).allocations);
    EXPECT_EQ(urbsBefore_, PoolOutstandingForTag(kTagUrb).allocations);
}

// A failed allocation frees the whole set and leaves every record empty.
TEST_F(PlainSetTest, AFailedAllocationFreesTheWholeSet)
{
    PoolFailNextAllocations(1);
    EXPECT_EQ(0u, PreparePlainSet(&pipe_, records_, kRecordsPerSet, 8));
    PoolFailNextAllocations(0);
    EXPECT_EQ(urbsBefore_, PoolOutstandingForTag(kTagUrb).allocations);
    EXPECT_EQ(transfersBefore_, PoolOutstandingForTag(kTagTransfer).allocations);
    for (PlainRecord& record : records_) {
        EXPECT_EQ(nullptr, record.irp);
        EXPECT_EQ(nullptr, record.urb);
        EXPECT_EQ(nullptr, record.buffer);
    }
}

} // namespace
} // namespace SysTest
