// The USBD library: the configuration request built from a descriptor, and the parsers on
// well-formed and malformed configurations (zero lengths, truncation, wTotalLength beyond or
// short of the descriptors).
#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Device/TaloStation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Views the byte vector as a configuration descriptor without copying; the pointer holds only
// while the vector is neither resized nor destroyed.
PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<UCHAR>& bytes)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

// Builds a configuration from a fixed 9-byte header followed by the given descriptors, then writes
// the total length into bytes 2 and 3, low byte first. totalAdjust moves that stated total away
// from the real size: kInterface0, kEndpoint and kInterface1Alt give 9+9+7+9 = 34 bytes, and an
// adjust of -4 states 30.
std::vector<UCHAR> Configuration(std::vector<std::vector<UCHAR>> descriptors, int totalAdjust = 0)
{
    std::vector<UCHAR> out = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
    // Descriptors are appended in the given order with no checking, so malformed ones go in
    // exactly as written.
    for (auto& descriptor : descriptors) {
        out.insert(out.end(), descriptor.begin(), descriptor.end());
    }
    // Computed after every descriptor is appended, so with no adjust the stated total equals the
    // exact byte count.
    USHORT total = static_cast<USHORT>(static_cast<int>(out.size()) + totalAdjust);
    out[2] = static_cast<UCHAR>(total & 0xFF);
    out[3] = static_cast<UCHAR>(total >> 8);
    return out;
}

// kInterface1Alt is the descriptor a request for interface 1, alternate 1 finds; kInterface1 alone
// does not satisfy that request, as the "missing" case expects.
const std::vector<UCHAR> kInterface0 = {9, 4, 0, 0, 1, 0xFF, 0, 0, 0};
const std::vector<UCHAR> kEndpoint = {7, 5, 0x81, 2, 0, 2, 0};
const std::vector<UCHAR> kInterface1 = {9, 4, 1, 0, 0, 0xFF, 0, 0, 0};
const std::vector<UCHAR> kInterface1Alt = {9, 4, 1, 1, 0, 0xFF, 0, 0, 0};

TEST(UsbdLib, ParsersFindInterfacesOnlyWithinTheConfiguration)
{
    Sim::Machine machine;
    struct Case
    {
        const char* name;
        std::vector<UCHAR> bytes;
        int number;
        int alternate;
        bool found;
    };
    // Each case gives a configuration, the interface number and alternate sought (-1 for any), and
    // whether a match is expected; every malformed case expects no match rather than a read past
    // the stated end.
    std::vector<Case> cases = {
        {"whole", Configuration({kInterface0, kEndpoint, kInterface1, kInterface1Alt}), 1, 1, true},
        {"any alternate", Configuration({kInterface0, kEndpoint, kInterface1Alt}), 1, -1, true},
        {"missing", Configuration({kInterface0, kEndpoint, kInterface1}), 1, 1, false},
        {"zero length first", Configuration({{0, 4, 1, 1}, kInterface1Alt}), 1, 1, false},
        {"beyond wTotalLength", Configuration({kInterface0, kEndpoint, kInterface1Alt}, -4), 1, 1, false},
        {"crossing the end", Configuration({kInterface0, {20, 4, 1, 1, 0, 0, 0, 0, 0}}), 1, 1, false},
        {"too short for an interface", Configuration({{5, 4, 1, 1, 0}}), 1, 1, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The walk must stay inside wTotalLength: copy into an exact-size buffer for ASan.
        std::vector<UCHAR> exact(c.bytes.begin(), c.bytes.begin() + (c.bytes[2] | (c.bytes[3] << 8)));
        // Passing the configuration both as the descriptor and as the start position searches from
        // its beginning; the trailing -1 arguments put no constraint on class, subclass or
        // protocol.
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            AsConfiguration(exact), AsConfiguration(exact), c.number, c.alternate, -1, -1, -1);
        EXPECT_EQ(found != nullptr, c.found);
        if (found != nullptr) {
            // A returned descriptor must carry the requested number, not merely be some interface.
            EXPECT_EQ(found->bInterfaceNumber, c.number);
        }
    }
    std::vector<UCHAR> bytes = Configuration({kInterface0, kEndpoint, kInterface1});
    PUSB_COMMON_DESCRIPTOR endpoint = USBD_ParseDescriptors(bytes.data(), static_cast<ULONG>(bytes.size()),
                                                            bytes.data(), USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(endpoint, nullptr);
    // 18 is the 9-byte header plus kInterface0's 9 bytes, so the endpoint found is the one right
    // after the first interface.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(endpoint) - bytes.data(), 18);
    auto* first = USBD_ParseConfigurationDescriptor(AsConfiguration(bytes), 0, 0);
    // 16 is kInterface0's 9 bytes plus kEndpoint's 7: the interface's length stops where the next
    // interface, kInterface1, begins.
    EXPECT_EQ(USBD_GetInterfaceLength(first, bytes.data() + bytes.size()), 16u);
}

TEST(UsbdLib, ConfigurationRequestHoldsEveryInterfaceAtAlternateZero)
{
    Sim::Machine machine;
    std::vector<UCHAR> bytes = Sim::BuildTaloConfiguration({});
    size_t outstanding = Platform::PoolOutstanding().size();
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(AsConfiguration(bytes), &size);
    ASSERT_NE(urb, nullptr);
    // Four interfaces: three without pipes and MIDI with two.
    EXPECT_EQ(size, offsetof(_URB_SELECT_CONFIGURATION, Interface) + 3 * GET_USBD_INTERFACE_SIZE(0) +
                        GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, size);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, AsConfiguration(bytes));
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    for (UCHAR number = 0; number < 4; ++number) {
        EXPECT_EQ(info->InterfaceNumber, number);
        EXPECT_EQ(info->AlternateSetting, 0);
        ULONG pipes = number == 2 ? 2 : 0;
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(pipes));
        for (ULONG i = 0; i < pipes; ++i) {
            EXPECT_EQ(info->Pipes[i].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        }
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    EXPECT_EQ(Platform::PoolOutstanding().size(), outstanding + 1);
    ExFreePool(urb);
    // Without pool the request is NULL.
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ(USBD_CreateConfigurationRequest(AsConfiguration(bytes), &size), nullptr);
    EXPECT_EQ(size, 0);
}

TEST(UsbdLib, SizesMatchThe64BitLayouts)
{
    EXPECT_EQ(GET_ISO_URB_SIZE(32), 536u);
    EXPECT_EQ(GET_ISO_URB_SIZE(4), 200u);
    EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(2), 104u);
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(3), 96u);
}

} // namespace
