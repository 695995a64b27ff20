// The TALO-STATION as the USB bus sees it: its device descriptor and its one configuration
// (interface 0 playback and 1 capture with one streaming alternate per rate, 2 MIDI on two
// alternates, 3 device status), variants a test can choose, the device's own sample clock
// (which may drift against the bus), and one place per endpoint's behaviour at the transport
// level. A later behaviour replaces an endpoint with SetEndpoint or the control requests with
// SetControlHandler. Plug it into a Sim::Usb::HostController.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Device/TaloMidi.h"
#include "Sim/Usb/DeviceModel.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace Sim {

// One streaming alternate of interfaces 0 and 1: the same alternate number carries the same
// rates on both. Only the first rate counts for the driver; more make a multi-frequency format.
struct TaloStationAlternate
{
    UCHAR alternate;
    std::vector<ULONG> rates;
};

struct TaloStationOptions
{
    bool highSpeed = true;
    // Whether the device's physical device object answers the USBDI bus-interface query.
    bool busInterface = true;
    UCHAR iSerialNumber = 0;
    USHORT bcdDevice = 0x0105;
    USHORT idProduct = 0x4420;
    std::vector<TaloStationAlternate> alternates = {{1, {44100}}, {2, {48000}},  {3, {88200}},
                                                    {4, {96000}}, {5, {176400}}, {6, {192000}}};
    // The device's sample clock against the bus clock, in parts per million.
    double clockPpm = 0;

    static TaloStationOptions Default() { return {}; }
    static TaloStationOptions FullSpeed();
    // Alternates 1, 2 and 4: no 3.
    static TaloStationOptions AlternateGap();
    // Alternate 2 lists three frequencies (48000 first).
    static TaloStationOptions ThreeFrequencies();
    // An alternate 7 at 22050 Hz.
    static TaloStationOptions With22050();
    // 32000, 352800 and 384000 on alternates 7 to 9.
    static TaloStationOptions ExtendedRates();
    static TaloStationOptions NoBusInterface();
    static TaloStationOptions SerialNumber(UCHAR iSerialNumber, USHORT bcdDevice);
};

// Endpoint addresses.
constexpr UCHAR kTaloPlaybackEndpoint = 0x01;
constexpr UCHAR kTaloCaptureEndpoint = 0x82;
constexpr UCHAR kTaloMidiOutEndpoint = 0x03;
constexpr UCHAR kTaloMidiInEndpoint = 0x84;
constexpr UCHAR kTaloStatusEndpoint = 0x85;

class TaloStation : public Usb::DeviceModel
{
public:
    explicit TaloStation(const TaloStationOptions& options = {});
    ~TaloStation() override;

    const TaloStationOptions& Options() const { return options_; }
    const std::vector<UCHAR>& DeviceDescriptorBytes() const { return device_; }
    const std::vector<UCHAR>& ConfigurationBytes() const { return configuration_; }
    // The streaming format of an alternate: channels and bytes per frame (0 for alternate 0).
    static ULONG CaptureChannels(ULONG rate) { return rate == 192000 ? 2 : 6; }
    static ULONG PlaybackChannels(ULONG rate) { return rate == 192000 ? 2 : 4; }

    // ---- State (take the kernel's lock; call from test threads) ----
    UCHAR Configuration() const;
    UCHAR Alternate(UCHAR interfaceNumber) const;
    // The rate the device runs at (set with the vendor rate request; 44100 at power-on).
    ULONG DeviceRate() const;
    // Frames the capture endpoint sent, bytes the playback endpoint took, MIDI bytes received.
    uint64_t CapturedFrames() const;
    uint64_t PlaybackBytes() const;
    std::vector<UCHAR> PlaybackPacket(uint64_t interval) const;
    std::vector<UCHAR> MidiReceived() const;
    // Queues USB-MIDI event bytes for the MIDI IN endpoint (call HostController::Poke after).
    void QueueMidiIn(const std::vector<UCHAR>& bytes);
    // The USB-MIDI function: the MIDI jacks, the loopback cable, the parameter memory on cable 1.
    TaloMidi& Midi() { return midi_; }

    // ---- Replacing behaviour ----
    // The endpoint at `address` behaves as `replacement` (null: the built-in behaviour again).
    void SetEndpoint(UCHAR address, Usb::Endpoint* replacement);
    using ControlHandler = std::function<LONG(const USB_DEFAULT_PIPE_SETUP_PACKET&, PUCHAR, ULONG)>;
    // Vendor and class requests go to the handler (empty: the built-in rate request).
    void SetControlHandler(ControlHandler handler);

    // Frames of the device's clock at `rate` before bus interval `interval`: the capture
    // endpoint sends the difference of two neighbours in each interval.
    uint64_t FramesBefore(uint64_t interval, ULONG rate) const;

    // ---- Usb::DeviceModel (called under the kernel's lock) ----
    bool HighSpeed() const override { return options_.highSpeed; }
    bool OffersBusInterface() const override { return options_.busInterface; }
    std::vector<UCHAR> Descriptor(UCHAR type, UCHAR index, USHORT languageId) override;
    bool SetConfiguration(UCHAR value) override;
    bool SetInterface(UCHAR interfaceNumber, UCHAR alternate) override;
    LONG ControlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, ULONG length) override;
    Usb::Endpoint* FindEndpoint(UCHAR address) override;

    // The rate of the streaming alternate now selected on the interface (0: none).
    ULONG StreamingRate(UCHAR interfaceNumber) const;

private:
    friend class TaloEndpoints;
    TaloStationOptions options_;
    std::vector<UCHAR> device_;
    std::vector<UCHAR> configuration_;
    UCHAR configurationValue_ = 0;
    UCHAR alternates_[4] = {};
    ULONG deviceRate_ = 44100;
    int64_t clockPpb_ = 0;
    uint64_t capturedFrames_ = 0;
    uint64_t playbackBytes_ = 0;
    std::map<uint64_t, std::vector<UCHAR>> playbackPackets_; // the most recent few
    std::vector<UCHAR> midiReceived_;
    bool statusSeparatorNext_ = true;
    std::map<UCHAR, std::unique_ptr<Usb::Endpoint>> builtIn_;
    std::map<UCHAR, Usb::Endpoint*> replaced_;
    ControlHandler control_;
    // After alternates_, which it reads.
    TaloMidi midi_;
};

// The descriptors of a variant (TaloStationDescriptors.cpp).
std::vector<UCHAR> BuildTaloDeviceDescriptor(const TaloStationOptions& options);
std::vector<UCHAR> BuildTaloConfiguration(const TaloStationOptions& options);
// wMaxPacketSize of a streaming alternate's data endpoint.
USHORT TaloStreamingPacketSize(const TaloStationOptions& options, ULONG rate, bool capture);

} // namespace Sim
