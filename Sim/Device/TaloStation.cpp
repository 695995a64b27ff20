// The TALO-STATION model: configuration and alternate state, and the built-in behaviour of each
// endpoint at the transport level. The clock side is in TaloStationClock.cpp.
#include "Sim/Device/TaloStation.h"

#include "Sim/Core/Kernel.h"

#include <cmath>
#include <cstring>

namespace Sim {

namespace {

ULONG Rate24(const UCHAR* bytes)
{
    // Little-endian over three bytes: 0x44, 0xAC, 0x00 gives 0xAC44 = 44100.
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
}

} // namespace

// The built-in endpoints: each one clean place for what its endpoint does.
class TaloEndpoints
{
public:
    // Capture: the frames of the device's clock in each interval (in the format of the selected
    // alternate, whatever rate the device runs at), filled by the analog side; a packet too
    // long for its room sends the whole frames that fit and answers its full length (babbling).
    class Capture : public Usb::Endpoint
    {
    public:
        explicit Capture(TaloStation& station) : station_(station) {}
        ULONG IsochronousIn(uint64_t interval, PUCHAR packet, ULONG room) override
        {
            // 0 means the capture interface is off or its alternate has no rate, and the packet is
            // empty.
            ULONG rate = station_.StreamingRate(1);
            if (rate == 0) {
                return 0;
            }
            // The packet still follows the alternate's format; a clock segment at another rate is
            // only counted.
            if (station_.SegmentAt(interval).rate != rate) {
                station_.mismatchedPackets_++;
            }
            ULONG channels = TaloStation::CaptureChannels(rate);
            ULONG stride = channels * 4;
            uint64_t first = station_.ClockFramesLocked(interval);
            // The interval's frames are the difference between the clock's frame counts at its
            // start and at the next interval's start.
            uint64_t frames = station_.ClockFramesLocked(interval + 1) - first;
            ULONG bytes = static_cast<ULONG>(frames) * stride;
            // Example with a stride of 8: 6 frames need 48 bytes; with room 40, 5 frames are
            // filled, yet 48 is returned.
            ULONG sent = bytes <= room ? static_cast<ULONG>(frames) : room / stride;
            // The analog side renders at the device's rate, which may differ from the streaming
            // rate.
            station_.analog_.CaptureLocked(first, sent, channels, station_.deviceRate_, packet);
            station_.capturedFrames_ += sent;
            return bytes;
        }

    private:
        TaloStation& station_;
    };

    // Playback: takes each packet; keeps the most recent ones for tests; the analog side plays
    // its frames.
    class Playback : public Usb::Endpoint
    {
    public:
        explicit Playback(TaloStation& station) : station_(station) {}
        void IsochronousOut(uint64_t interval, const UCHAR* packet, ULONG length) override
        {
            station_.playbackBytes_ += length;
            // The frames are handed over with the clock's frame count at the end of the interval.
            station_.analog_.PlaybackLocked(station_.ClockFramesLocked(interval + 1),
                                            TaloStation::PlaybackChannels(station_.StreamingRate(0)), packet,
                                            length);
            // A ring of slots indexed by interval; a slot's interval tells whether it still holds
            // that packet or has been overwritten.
            TaloStation::KeptPacket& kept =
                station_.playbackPackets_[interval % TaloStation::kPlaybackPacketsKept];
            kept.interval = interval;
            kept.bytes.assign(packet, packet + length);
        }

    private:
        TaloStation& station_;
    };

    // MIDI OUT and IN: the unit's USB-MIDI function (TaloMidi); OUT keeps the raw bytes too.
    class MidiOut : public Usb::Endpoint
    {
    public:
        explicit MidiOut(TaloStation& station) : station_(station) {}
        bool BulkOut(const UCHAR* data, ULONG length) override
        {
            // The raw transfer is kept before TaloMidi decodes it.
            station_.midiReceived_.insert(station_.midiReceived_.end(), data, data + length);
            return station_.midi_.BulkOut(data, length);
        }

    private:
        TaloStation& station_;
    };

    class MidiIn : public Usb::Endpoint
    {
    public:
        explicit MidiIn(TaloStation& station) : station_(station) {}
        LONG BulkIn(PUCHAR buffer, ULONG room) override { return station_.midi_.BulkIn(buffer, room); }
        uint64_t BulkRetryAt() override { return station_.midi_.BulkRetryAt(); }

    private:
        TaloStation& station_;
    };

    // Status: 8-byte packets as the status mode says; bytes 3-5 the device's rate, 6 and 7 its
    // clock (external, locked).
    class Status : public Usb::Endpoint
    {
    public:
        explicit Status(TaloStation& station) : station_(station) {}
        LONG BulkIn(PUCHAR buffer, ULONG room) override
        {
            // Silent answers nothing (-1), Stall stalls, and KindOneOnly keeps the separator flag
            // false so every packet is kind 1.
            switch (station_.statusMode_) {
            case TaloStatusMode::Silent:
                return -1;
            case TaloStatusMode::Stall:
                return kStall;
            case TaloStatusMode::KindOneOnly:
                station_.statusSeparatorNext_ = false;
                break;
            case TaloStatusMode::Normal:
                break;
            }
            UCHAR packet[8] = {};
            // In Normal mode byte 0 alternates between kind 1 and a 0 separator from one read to
            // the next.
            packet[0] = station_.statusSeparatorNext_ ? 0 : 1;
            packet[3] = static_cast<UCHAR>(station_.deviceRate_ & 0xFF);
            packet[4] = static_cast<UCHAR>((station_.deviceRate_ >> 8) & 0xFF);
            packet[5] = static_cast<UCHAR>((station_.deviceRate_ >> 16) & 0xFF);
            packet[6] = station_.externalClock_ ? 1 : 0;
            packet[7] = station_.externalClock_ && station_.clockLocked_ ? 1 : 0;
            station_.statusSeparatorNext_ = !station_.statusSeparatorNext_;
            // A room under 8 bytes gets the packet's leading bytes only.
            ULONG bytes = room < 8 ? room : 8;
            std::memcpy(buffer, packet, bytes);
            return static_cast<LONG>(bytes);
        }

    private:
        TaloStation& station_;
    };
};

// midi_ gets a pointer to interface 2's alternate, so TaloMidi sees each change of that alternate
// as it happens.
TaloStation::TaloStation(const TaloStationOptions& options)
    : options_(options), device_(BuildTaloDeviceDescriptor(options)),
      configuration_(BuildTaloConfiguration(options)), midi_(&alternates_[2]),
      analog_([this] { return ClockNowLocked(); })
{
    if (!options.alternates.empty() && !options.alternates.front().rates.empty()) {
        // The device starts at the first rate of the first listed alternate, or keeps its default
        // when none is given.
        deviceRate_ = options.alternates.front().rates.front();
    }
    // ppm to parts per billion: 2.5 ppm becomes 2500.
    clockPpb_ = static_cast<int64_t>(std::llround(options.clockPpm * 1000.0));
    // The clock starts with one segment at time 0 and frame 0.
    clock_.push_back({0, 0, deviceRate_, clockPpb_});
    pollRate_ = deviceRate_;
    // Each built-in endpoint is keyed by its address; FindEndpoint picks from these unless one is
    // replaced.
    builtIn_[kTaloCaptureEndpoint] = std::make_unique<TaloEndpoints::Capture>(*this);
    builtIn_[kTaloPlaybackEndpoint] = std::make_unique<TaloEndpoints::Playback>(*this);
    builtIn_[kTaloMidiOutEndpoint] = std::make_unique<TaloEndpoints::MidiOut>(*this);
    builtIn_[kTaloMidiInEndpoint] = std::make_unique<TaloEndpoints::MidiIn>(*this);
    builtIn_[kTaloStatusEndpoint] = std::make_unique<TaloEndpoints::Status>(*this);
}

TaloStation::~TaloStation() = default;

UCHAR TaloStation::Configuration() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return configurationValue_;
}

UCHAR TaloStation::Alternate(UCHAR interfaceNumber) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    // Only interfaces 0 to 3 exist; any other number reads 0.
    return interfaceNumber < 4 ? alternates_[interfaceNumber] : 0;
}

ULONG TaloStation::DeviceRate() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return deviceRate_;
}

uint64_t TaloStation::CapturedFrames() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return capturedFrames_;
}

uint64_t TaloStation::PlaybackBytes() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return playbackBytes_;
}

std::vector<UCHAR> TaloStation::PlaybackPacket(uint64_t interval) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    const KeptPacket& kept = playbackPackets_[interval % TaloStation::kPlaybackPacketsKept];
    // An empty packet means that interval's slot was overwritten or never filled.
    return kept.interval == interval ? kept.bytes : std::vector<UCHAR>{};
}

std::vector<UCHAR> TaloStation::MidiReceived() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return midiReceived_;
}

void TaloStation::QueueMidiIn(const std::vector<UCHAR>& bytes)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    midi_.QueueRawIn(bytes);
}

void TaloStation::SetEndpoint(UCHAR address, Usb::Endpoint* replacement)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    if (replacement == nullptr) {
        replaced_.erase(address);
    } else {
        // The replacement is only pointed to; a null one restores the built-in endpoint.
        replaced_[address] = replacement;
    }
}

void TaloStation::SetControlHandler(ControlHandler handler)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    control_ = std::move(handler);
}

// Takes no lock, because the endpoints call it with the kernel's lock already held. It returns the
// first rate of the options entry matching the selected alternate, or 0 when unconfigured, for
// interfaces above 1, for alternate 0, or when no entry matches.
ULONG TaloStation::StreamingRate(UCHAR interfaceNumber) const
{
    if (configurationValue_ == 0 || interfaceNumber > 1 || alternates_[interfaceNumber] == 0) {
        return 0;
    }
    for (const TaloStationAlternate& alternate : options_.alternates) {
        if (alternate.alternate == alternates_[interfaceNumber] && !alternate.rates.empty()) {
            return alternate.rates.front();
        }
    }
    return 0;
}

UCHAR TaloStation::SelectedAlternate(UCHAR interfaceNumber) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return interfaceNumber < 4 ? alternates_[interfaceNumber] : 0;
}

std::vector<UCHAR> TaloStation::Descriptor(UCHAR type, UCHAR index, USHORT)
{
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        return device_;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        return index == 0 ? configuration_ : std::vector<UCHAR>{};
    case USB_STRING_DESCRIPTOR_TYPE: {
        if (index == 0) {
            // String 0 lists one language ID, 0x0409.
            return {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
        }
        const char* text = index == 1 ? "TALO" : index == 2 ? "TALO-STATION" : index == 3 ? "0001" : nullptr;
        if (text == nullptr) {
            return {};
        }
        // The length counts the 2-byte header plus two bytes per character: "TALO" gives 10.
        std::vector<UCHAR> out = {static_cast<UCHAR>(2 + 2 * std::strlen(text)), USB_STRING_DESCRIPTOR_TYPE};
        for (const char* c = text; *c != 0; ++c) {
            // Each ASCII character is widened to a 16-bit little-endian unit.
            out.push_back(static_cast<UCHAR>(*c));
            out.push_back(0);
        }
        return out;
    }
    default:
        return {};
    }
}

bool TaloStation::SetConfiguration(UCHAR value)
{
    // Only configurations 0 and 1 exist. Any change zeroes all alternates and stops playback.
    if (value > 1) {
        return false;
    }
    configurationValue_ = value;
    std::memset(alternates_, 0, sizeof(alternates_));
    analog_.StopPlaybackLocked();
    return true;
}

bool TaloStation::SetInterface(UCHAR interfaceNumber, UCHAR alternate)
{
    if (configurationValue_ == 0 || interfaceNumber > 3) {
        return false;
    }
    // Alternate 0 is always accepted. Interfaces 0 and 1 accept the alternates listed in the
    // options, and interfaces 2 and 3 accept only 1.
    bool known = alternate == 0;
    if (interfaceNumber <= 1) {
        for (const TaloStationAlternate& entry : options_.alternates) {
            known = known || entry.alternate == alternate;
        }
    } else {
        known = known || alternate == 1;
    }
    if (!known) {
        return false;
    }
    if (interfaceNumber == 0) {
        // Any change on interface 0, even to the same alternate, stops the playback under way.
        analog_.StopPlaybackLocked(); // a new stream, or none
    }
    alternates_[interfaceNumber] = alternate;
    return true;
}

// The built-in control behaviour is the vendor rate request, to the device as recipient, with
// 4 data bytes: set (host to device, request 3, value 8: 0x40 and the rate) and poll (device
// to host, request 3, value 1: the rate and the flags). Anything else stalls.
LONG TaloStation::ControlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, ULONG length)
{
    if (control_) {
        // A test's handler replaces the built-in behaviour entirely.
        return control_(setup, data, length);
    }
    // The mask drops the direction bit, so 0x40 and 0xC0 both pass as vendor requests to the
    // device.
    bool vendorToDevice = (setup.bmRequestType & 0x7F) == 0x40;
    if (!vendorToDevice || setup.bRequest != 3 || setup.wIndex != 0 || length != 4) {
        return -1;
    }
    // Set: host to device, value 8, first data byte 0x40, then the rate as three little-endian
    // bytes.
    if (!(setup.bmRequestType & 0x80) && setup.wValue == 8 && data[0] == 0x40) {
        return RateSet(Rate24(data + 1));
    }
    if ((setup.bmRequestType & 0x80) && setup.wValue == 1) {
        return RatePoll(data, length);
    }
    return -1;
}

Usb::Endpoint* TaloStation::FindEndpoint(UCHAR address)
{
    // Nothing answers while unconfigured, replacements included.
    if (configurationValue_ == 0) {
        return nullptr;
    }
    bool active = false;
    switch (address) {
    case kTaloPlaybackEndpoint:
        active = alternates_[0] != 0;
        break;
    case kTaloCaptureEndpoint:
        active = alternates_[1] != 0;
        break;
    case kTaloMidiOutEndpoint:
    case kTaloMidiInEndpoint:
        active = true;
        break;
    case kTaloStatusEndpoint:
        // The status endpoint needs interface 3 on alternate 1 exactly; both MIDI endpoints answer
        // whenever configured.
        active = alternates_[3] == 1;
        break;
    default:
        break;
    }
    if (!active) {
        return nullptr;
    }
    // A test's replacement wins over the built-in endpoint, but only while the endpoint is active.
    auto replaced = replaced_.find(address);
    if (replaced != replaced_.end()) {
        return replaced->second;
    }
    return builtIn_[address].get();
}

} // namespace Sim
