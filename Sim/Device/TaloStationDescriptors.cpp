// The TALO-STATION's descriptors: the device descriptor and the configuration of interfaces 0
// to 3, per variant. Interface 0 alternate 1 is laid out as the driver reads it: a 9-byte
// interface descriptor, the 7-byte general descriptor, then the format type descriptor, so its
// first sampling frequency sits 24 bytes after the interface descriptor.
#include "Sim/Device/TaloStation.h"

#include "Platform/Usb/UsbAudio.h"

#include <algorithm>

namespace Sim {

namespace {

// Writes a 16-bit descriptor field low byte first, so 0x0200 becomes 00 02.
void Put16(std::vector<UCHAR>& out, USHORT value)
{
    out.push_back(static_cast<UCHAR>(value & 0xFF));
    out.push_back(static_cast<UCHAR>(value >> 8));
}

// The 9-byte interface descriptor; its last two bytes (protocol and string index) are always zero.
void Interface(std::vector<UCHAR>& out, UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls,
               UCHAR subclass)
{
    out.insert(out.end(),
               {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, subclass, 0, 0});
}

// The 7-byte endpoint descriptor, with wMaxPacketSize written through Put16.
void Endpoint(std::vector<UCHAR>& out, UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval)
{
    out.insert(out.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes});
    Put16(out, maxPacket);
    out.push_back(interval);
}

// Alternate 0 has no endpoint, so selecting it stops streaming; each option alternate then gets an
// interface, general, format type, data endpoint and class endpoint descriptor in that order. The
// driver relies on that order to find the first frequency 24 bytes in.
void StreamingInterface(std::vector<UCHAR>& out, const TaloStationOptions& options, UCHAR number,
                        bool capture)
{
    Interface(out, number, 0, 0, 1, USB_AUDIO_SUBCLASS_STREAMING);
    for (const TaloStationAlternate& alternate : options.alternates) {
        // Only the first rate sets the channel count and packet size; an alternate with no rates
        // counts as rate 0, which gives 6 capture or 4 playback channels and a 24-byte capture
        // packet.
        ULONG rate = alternate.rates.empty() ? 0 : alternate.rates.front();
        UCHAR channels = static_cast<UCHAR>(capture ? TaloStation::CaptureChannels(rate)
                                                    : TaloStation::PlaybackChannels(rate));
        Interface(out, number, alternate.alternate, 1, 1, USB_AUDIO_SUBCLASS_STREAMING);
        // The general descriptor: terminal link, delay, PCM.
        out.insert(out.end(),
                   {7, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL, static_cast<UCHAR>(capture ? 2 : 1), 1});
        Put16(out, USB_AUDIO_FORMAT_PCM);
        // The format type I descriptor: 4-byte subframes of 24 bits.
        auto count = static_cast<UCHAR>(alternate.rates.size());
        // Eight fixed bytes plus three per frequency: the three frequencies of ThreeFrequencies
        // make it 17 bytes long.
        out.insert(out.end(), {static_cast<UCHAR>(8 + 3 * count), USB_AUDIO_CS_INTERFACE,
                               USB_AUDIO_AS_FORMAT_TYPE, USB_AUDIO_FORMAT_TYPE_I, channels, 4, 24, count});
        for (ULONG frequency : alternate.rates) {
            out.insert(out.end(),
                       {static_cast<UCHAR>(frequency & 0xFF), static_cast<UCHAR>((frequency >> 8) & 0xFF),
                        static_cast<UCHAR>((frequency >> 16) & 0xFF)});
        }
        // Isochronous, asynchronous; one packet per (micro)frame.
        Endpoint(out, capture ? kTaloCaptureEndpoint : kTaloPlaybackEndpoint, 0x05,
                 TaloStreamingPacketSize(options, rate, capture), 1);
        // The class-specific endpoint descriptor, with its attributes and lock delay all zero.
        out.insert(out.end(), {7, USB_AUDIO_CS_ENDPOINT, USB_AUDIO_EP_GENERAL, 0, 0, 0, 0});
    }
}

} // namespace

// Integer division drops the fraction before the spare frame is added. For example, 44100 at high
// speed on capture gives 44100 / 8000 = 5, plus 1 makes 6, times 6 channels times 4 bytes is 144.
// At full speed, 96000 gives 97 x 24 = 2328 bytes, which is capped to the 1023-byte full-speed
// isochronous limit.
USHORT TaloStreamingPacketSize(const TaloStationOptions& options, ULONG rate, bool capture)
{
    ULONG channels = capture ? TaloStation::CaptureChannels(rate) : TaloStation::PlaybackChannels(rate);
    ULONG perInterval = options.highSpeed ? 8000 : 1000;
    // Room for one frame more than the average, for the device's clock running fast.
    ULONG bytes = (rate / perInterval + 1) * channels * 4;
    return static_cast<USHORT>(std::min<ULONG>(bytes, options.highSpeed ? 1024 : 1023));
}

// Class, subclass and protocol are 0, so each interface declares its own. Endpoint 0 takes 64
// bytes, the string indexes are 1 and 2 plus the chosen serial index, and there is one
// configuration.
std::vector<UCHAR> BuildTaloDeviceDescriptor(const TaloStationOptions& options)
{
    std::vector<UCHAR> out = {18, USB_DEVICE_DESCRIPTOR_TYPE};
    Put16(out, 0x0200);
    out.insert(out.end(), {0, 0, 0, 64});
    Put16(out, 0xFFF0);
    Put16(out, options.idProduct);
    Put16(out, options.bcdDevice);
    out.insert(out.end(), {1, 2, options.iSerialNumber, 1});
    return out;
}

// The total length (bytes 2 and 3) starts at zero and is filled in at the end. There are four
// interfaces, the configuration value is 1, and bMaxPower 250 in 2 mA units asks for 500 mA.
std::vector<UCHAR> BuildTaloConfiguration(const TaloStationOptions& options)
{
    std::vector<UCHAR> out = {9,  USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 4, 1, 0, USB_CONFIG_BUS_POWERED,
                              250};
    StreamingInterface(out, options, 0, false);
    StreamingInterface(out, options, 1, true);
    // These are the bulk packet sizes USB allows at each speed. Both MIDI alternates list the same
    // two endpoints.
    USHORT midiPacket = options.highSpeed ? 512 : 64;
    for (UCHAR alternate = 0; alternate < 2; ++alternate) {
        Interface(out, 2, alternate, 2, 1, USB_AUDIO_SUBCLASS_MIDI);
        Endpoint(out, kTaloMidiOutEndpoint, USB_ENDPOINT_TYPE_BULK, midiPacket, 0);
        Endpoint(out, kTaloMidiInEndpoint, USB_ENDPOINT_TYPE_BULK, midiPacket, 0);
    }
    // Only alternate 1 of interface 3 carries the status endpoint.
    Interface(out, 3, 0, 0, 0xFF, 0);
    Interface(out, 3, 1, 1, 0xFF, 0);
    // Every millisecond: 2^(4-1) microframes at high speed, 1 frame at full speed.
    Endpoint(out, kTaloStatusEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 8, options.highSpeed ? 4 : 1);
    // Written last because the length counts every descriptor appended above.
    out[2] = static_cast<UCHAR>(out.size() & 0xFF);
    out[3] = static_cast<UCHAR>(out.size() >> 8);
    return out;
}

TaloStationOptions TaloStationOptions::FullSpeed()
{
    TaloStationOptions options;
    options.highSpeed = false;
    return options;
}

TaloStationOptions TaloStationOptions::AlternateGap()
{
    TaloStationOptions options;
    // Alternate numbers come from the list, so a gap stays in the descriptors.
    options.alternates = {{1, {44100}}, {2, {48000}}, {4, {96000}}};
    return options;
}

TaloStationOptions TaloStationOptions::ThreeFrequencies()
{
    TaloStationOptions options;
    // Index 1 is alternate 2 only because of the default list's order.
    options.alternates[1].rates = {48000, 44100, 96000};
    return options;
}

TaloStationOptions TaloStationOptions::With22050()
{
    TaloStationOptions options;
    options.alternates.push_back({7, {22050}});
    return options;
}

TaloStationOptions TaloStationOptions::ExtendedRates()
{
    TaloStationOptions options;
    options.alternates.push_back({7, {32000}});
    options.alternates.push_back({8, {352800}});
    options.alternates.push_back({9, {384000}});
    return options;
}

TaloStationOptions TaloStationOptions::NoBusInterface()
{
    TaloStationOptions options;
    options.busInterface = false;
    return options;
}

TaloStationOptions TaloStationOptions::SerialNumber(UCHAR iSerialNumber, USHORT bcdDevice)
{
    TaloStationOptions options;
    options.iSerialNumber = iSerialNumber;
    options.bcdDevice = bcdDevice;
    return options;
}

} // namespace Sim
