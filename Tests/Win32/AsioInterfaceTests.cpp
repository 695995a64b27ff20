// The ASIO interface declaration: each method sits in its published slot, so a host that calls
// slot n through the table reaches the method the published interface puts there.
#include "Platform/Asio/AsioInterface.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Records the slot of the last method called.
class SlotRecorder : public IASIO
{
public:
    // -1 means no slot has been called yet; each method overwrites it with its own slot number.
    int last = -1;

    // Slots count from the start of the table: the three IUnknown methods take 0 to 2, and the
    // driver methods follow in declaration order.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return Hit(0, E_NOINTERFACE); }
    ULONG STDMETHODCALLTYPE AddRef() override { return Hit(1, 1); }
    ULONG STDMETHODCALLTYPE Release() override { return Hit(2, 1); }
    ASIOBool init(void*) override { return Hit(3, ASIOTrue); }
    void getDriverName(char*) override { Hit(4, 0); }
    LONG getDriverVersion() override { return Hit(5, 1); }
    void getErrorMessage(char*) override { Hit(6, 0); }
    ASIOError start() override { return Hit(7, ASE_OK); }
    ASIOError stop() override { return Hit(8, ASE_OK); }
    ASIOError getChannels(LONG*, LONG*) override { return Hit(9, ASE_OK); }
    ASIOError getLatencies(LONG*, LONG*) override { return Hit(10, ASE_OK); }
    ASIOError getBufferSize(LONG*, LONG*, LONG*, LONG*) override { return Hit(11, ASE_OK); }
    ASIOError canSampleRate(ASIOSampleRate) override { return Hit(12, ASE_OK); }
    ASIOError getSampleRate(ASIOSampleRate*) override { return Hit(13, ASE_OK); }
    ASIOError setSampleRate(ASIOSampleRate) override { return Hit(14, ASE_OK); }
    ASIOError getClockSources(ASIOClockSource*, LONG*) override { return Hit(15, ASE_OK); }
    ASIOError setClockSource(LONG) override { return Hit(16, ASE_OK); }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return Hit(17, ASE_OK); }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return Hit(18, ASE_OK); }
    ASIOError createBuffers(ASIOBufferInfo*, LONG, LONG, ASIOCallbacks*) override { return Hit(19, ASE_OK); }
    ASIOError disposeBuffers() override { return Hit(20, ASE_OK); }
    ASIOError controlPanel() override { return Hit(21, ASE_OK); }
    ASIOError future(LONG, void*) override { return Hit(22, ASE_OK); }
    ASIOError outputReady() override { return Hit(23, ASE_OK); }

private:
    // Records the slot and hands back the given result, typed as each method's own return type, so
    // every override is a single call.
    template <class T> T Hit(int slot, T result)
    {
        last = slot;
        return result;
    }
};

TEST(AsioInterface, MethodsSitInTheirPublishedSlots)
{
    SlotRecorder recorder;
    // The slots that take no argument or only pointers can be called through the raw table.
    typedef LONG (*NoArguments)(IASIO*);
    typedef LONG (*TwoPointers)(IASIO*, void*, void*);
    // The first pointer-sized word of the object is its table pointer; the static_cast to IASIO*
    // makes sure that word is read from the IASIO subobject.
    void** table = *reinterpret_cast<void***>(static_cast<IASIO*>(&recorder));
    // These slots (getDriverVersion, start, stop, disposeBuffers, controlPanel, outputReady) take
    // no arguments, so calling them with only the object pointer matches their real signatures.
    for (int slot : {5, 7, 8, 20, 21, 23}) {
        SCOPED_TRACE(slot);
        reinterpret_cast<NoArguments>(table[slot])(&recorder);
        EXPECT_EQ(recorder.last, slot);
    }
    LONG a = 0, b = 0;
    // getChannels, getLatencies and getSamplePosition each take exactly two pointers; a and b give
    // them writable storage, though the recorder never writes to it.
    for (int slot : {9, 10, 17}) {
        SCOPED_TRACE(slot);
        reinterpret_cast<TwoPointers>(table[slot])(&recorder, &a, &b);
        // Landing on the expected number shows that the declaration order puts the method at that
        // index; a misordered declaration would record a different slot.
        EXPECT_EQ(recorder.last, slot);
    }
}

TEST(AsioInterface, ErrorCodesAndSelectorsHaveTheirPublishedValues)
{
    // The values are pinned so that a renumbered constant fails here rather than being misread by
    // a host.
    EXPECT_EQ(ASE_NotPresent, -1000);
    EXPECT_EQ(ASE_InvalidParameter, -998);
    EXPECT_EQ(ASE_InvalidMode, -997);
    EXPECT_EQ(ASE_NoClock, -995);
    EXPECT_EQ(ASE_NoMemory, -994);
    EXPECT_EQ(ASE_SUCCESS, 0x3F4847A0);
    EXPECT_EQ(kAsioResetRequest, 3);
    EXPECT_EQ(kAsioSupportsInputMonitor, 10);
    EXPECT_EQ(kAsioOverload, 15);
    EXPECT_EQ(kAsioSetInputMonitor, 3);
    EXPECT_EQ(kAsioCanInputMonitor, 9);
    EXPECT_EQ(kAsioCanOutputMeter, 16);
    EXPECT_EQ(ASIOSTInt16LSB, 16);
    EXPECT_EQ(ASIOSTInt32LSB, 18);
    // The host build's layouts are those of the 64-bit image.
    EXPECT_EQ(sizeof(ASIOBufferInfo), 24u);
    EXPECT_EQ(offsetof(ASIOBufferInfo, buffers), 8u);
    EXPECT_EQ(offsetof(ASIOChannelInfo, name), 20u);
    EXPECT_EQ(offsetof(AsioTimeInfo, flags), 32u);
    EXPECT_EQ(offsetof(ASIOTime, timeCode), 64u);
}

} // namespace
