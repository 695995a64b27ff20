// The cable-1 link between the driver's device-parameter block and the simulated parameter memory.
#include "ParamDeviceLink.h"

namespace SysTest {

namespace {

constexpr UCHAR kCable = 1;

// The MIDI bytes of an exclusive packet as the unit's USB-MIDI decoder takes them.
size_t ExclusiveBytesOf(const UsbMidiPacket& packet)
{
    switch (packet[0] & 0x0F) {
    case 0x4:
    case 0x7:
        return 3;
    case 0x5:
        return 1;
    case 0x6:
        return 2;
    default:
        return 0;
    }
}

} // namespace

PacketList ExclusivePackets(const UCHAR* bytes, size_t length, UCHAR cable)
{
    PacketList packets;
    size_t i = 0;
    while (length - i > 3) {
        packets.push_back({(UCHAR)(cable << 4 | 0x4), bytes[i], bytes[i + 1], bytes[i + 2]});
        i += 3;
    }
    size_t rest = length - i;
    if (rest > 0) {
        UsbMidiPacket last = {(UCHAR)(cable << 4 | (0x4 + rest)), 0, 0, 0};
        for (size_t k = 0; k < rest; ++k) {
            last[1 + k] = bytes[i + k];
        }
        packets.push_back(last);
    }
    return packets;
}

ParamDeviceLink::ParamDeviceLink(ExclusiveCollector* collector)
    : collector_(collector), memory_(std::make_unique<Sim::ParameterMemory>())
{
    KeInitializeSpinLock(&inLock_);
    memory_->SetSink([this](std::vector<uint8_t> message) { FromDevice(std::move(message)); });
}

ParamDeviceLink::~ParamDeviceLink()
{
    memory_.reset();
}

BOOLEAN ParamDeviceLink::SendExclusive(const UCHAR* bytes, ULONG length, UsbMidiEncoderState* encoder)
{
    // Whole messages only: the encoder is left as a complete message leaves it.
    (void)encoder;
    for (const UsbMidiPacket& packet : ExclusivePackets(bytes, length, kCable)) {
        if ((packet[0] >> 4) == kCable) {
            memory_->Receive(packet.data() + 1, ExclusiveBytesOf(packet));
        }
    }
    return TRUE;
}

void ParamDeviceLink::SetTamper(Tamper tamper)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&inLock_, &oldIrql);
    tamper_ = std::move(tamper);
    KeReleaseSpinLock(&inLock_, oldIrql);
}

size_t ParamDeviceLink::Delivered()
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&inLock_, &oldIrql);
    size_t count = delivered_;
    KeReleaseSpinLock(&inLock_, oldIrql);
    return count;
}

void ParamDeviceLink::FromDevice(std::vector<uint8_t> message)
{
    PacketList packets = ExclusivePackets(message.data(), message.size(), kCable);
    KIRQL oldIrql;
    KeAcquireSpinLock(&inLock_, &oldIrql);
    if (tamper_) {
        tamper_(packets);
    }
    for (const UsbMidiPacket& packet : packets) {
        ExclusiveCollectorOnPacket(collector_, packet.data());
    }
    ++delivered_;
    KeReleaseSpinLock(&inLock_, oldIrql);
}

} // namespace SysTest
