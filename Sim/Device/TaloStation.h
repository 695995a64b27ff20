// The TALO-STATION as the USB bus sees it: its device descriptor and its one configuration
// (interface 0 playback and 1 capture with one streaming alternate per rate, 2 MIDI on two
// alternates, 3 device status), variants a test can choose, the device's own sample clock
// (which may drift against the bus), the vendor rate request, the status pipe, and one place per
// endpoint's behaviour at the transport level. A later behaviour replaces an endpoint with
// SetEndpoint or the control requests with SetControlHandler. Plug it into a
// Sim::Usb::HostController.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Device/TaloAnalog.h"
#include "Sim/Device/TaloMidi.h"
#include "Sim/Usb/DeviceModel.h"

#include <array>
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

// How the status endpoint answers its reads.
enum class TaloStatusMode
{
    // A separator (kind 0) and a rate report (kind 1) in turn.
    Normal,
    // Every packet is a rate report.
    KindOneOnly,
    // A read is never answered: it stays pending until it is cancelled.
    Silent,
    // Every read stalls the endpoint; the pipe stays halted until it is reset.
    Stall,
};

// One vendor rate request the device saw: a set (the rate asked) or a poll (the reply).
struct TaloRateRequest
{
    enum class Kind
    {
        Set,
        Poll,
    };
    Kind kind;
    // Set: the rate asked. Poll: the rate the reply carried.
    ULONG rate;
    // Poll: the flags byte of the reply (bit 0 busy, bit 1 error) and the bytes sent.
    UCHAR flags;
    ULONG length;
    // Virtual time of the request (100 ns units).
    uint64_t time;
};

// The flags byte of a poll reply.
constexpr UCHAR kTaloRateBusy = 0x01;
constexpr UCHAR kTaloRateError = 0x02;
// SetRateBusyPolls: busy until the busy count is changed again.
constexpr ULONG kTaloBusyForever = ~0u;
constexpr ULONG kTaloDefaultBusyPolls = 2;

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
    // The rate the device runs at: the first alternate's rate at power-on, then the rate of the
    // last completed change (a vendor rate request or ChangeRateByItself).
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
    // The analog side: the inputs' generators, the outputs, the loopback and the records.
    TaloAnalog& Analog() { return analog_; }

    // ---- The clock side (take the kernel's lock; call from test threads) ----
    // Poll replies answered busy after each set (kTaloDefaultBusyPolls at birth); the change
    // completes with the last busy reply (at the set itself for 0). kTaloBusyForever: busy until
    // this is called again. Applies to a change in progress too (its remaining busy replies).
    void SetRateBusyPolls(ULONG polls);
    // 0: poll replies carry the rate asked; else they carry this rate, and a change that
    // completes leaves the device at it (when the device offers it; else at its old rate).
    void SetRateConfirm(ULONG rate);
    // The error bit in every poll reply; a change in progress fails at its next reply (the rate
    // stays).
    void SetRateErrorBit(bool error);
    // The bytes of a poll reply (4 normally, at most 4; 2: a short reply).
    void SetRateReplyLength(ULONG bytes);
    // How the status endpoint answers reads. After leaving Silent, call HostController::Poke so
    // that a read left waiting is answered.
    void SetStatusMode(TaloStatusMode mode);
    // Status bytes 6 and 7: byte 6 is 1 on an external clock, byte 7 is 1 while locked to it
    // (0 on the internal clock).
    void SetExternalClock(bool external, bool locked);
    // The device moves to this rate on its own (as when it follows an external clock), ending a
    // change in progress: the status reports carry it and the capture endpoint's frame counts
    // follow it from the next bus interval on. Any nonzero rate, offered or not.
    void ChangeRateByItself(ULONG rate);
    // The sample clock against the bus clock (options.clockPpm at birth), from the next bus
    // interval on; the frame count stays continuous.
    void SetClockPpm(double ppm);
    // Every vendor rate request seen since birth, in order.
    std::vector<TaloRateRequest> RateRequests() const;
    // Capture packets sent while the selected alternate's rate differed from the device's rate.
    uint64_t MismatchedPackets() const;

    // ---- Replacing behaviour ----
    // The endpoint at `address` behaves as `replacement` (null: the built-in behaviour again).
    void SetEndpoint(UCHAR address, Usb::Endpoint* replacement);
    using ControlHandler = std::function<LONG(const USB_DEFAULT_PIPE_SETUP_PACKET&, PUCHAR, ULONG)>;
    // Vendor and class requests go to the handler (empty: the built-in rate request).
    void SetControlHandler(ControlHandler handler);

    // Frames of a clock at `rate` and the ppm given at birth before bus interval `interval`
    // (counted from boot): interval x rate x (1 + ppm / 1e6) / intervals per second, rounded
    // down, exactly.
    uint64_t FramesBefore(uint64_t interval, ULONG rate) const;
    // Frames of the device's own clock before bus interval `interval`, through every change of
    // its rate and ppm: the capture endpoint sends the difference of two neighbours in each
    // interval. Takes the kernel's lock.
    uint64_t ClockFramesBefore(uint64_t interval) const;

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
    // The alternate now selected on an interface (0 to 3), as the host last set it.
    UCHAR SelectedAlternate(UCHAR interfaceNumber) const;

private:
    friend class TaloEndpoints;
    // A stretch of the device clock: from bus interval `start` (with `frames` counted before it)
    // at `rate` and `ppb`.
    struct ClockSegment
    {
        uint64_t start;
        uint64_t frames;
        ULONG rate;
        int64_t ppb;
    };
    // (TaloStationClock.cpp; kernel lock held.)
    bool Offers(ULONG rate) const;
    // The device runs at `rate` and `ppb` from the next bus interval on.
    void ChangeClock(ULONG rate, int64_t ppb);
    const ClockSegment& SegmentAt(uint64_t interval) const;
    uint64_t ClockFramesLocked(uint64_t interval) const;
    // The frames before the bus interval now running, and the rate (the meters' clock).
    TaloClockReading ClockNowLocked() const;
    LONG RateSet(ULONG rate);
    LONG RatePoll(PUCHAR data, ULONG length);
    void FinishRateChange();

    TaloStationOptions options_;
    std::vector<UCHAR> device_;
    std::vector<UCHAR> configuration_;
    UCHAR configurationValue_ = 0;
    UCHAR alternates_[4] = {};
    ULONG deviceRate_ = 44100;
    int64_t clockPpb_ = 0;
    std::vector<ClockSegment> clock_;
    // The vendor rate request: the rate polls report (the last asked, or the device's own after
    // it changed by itself), a change in progress with its busy replies left, and whether the
    // last set failed (a rate not offered, or the error bit during the change).
    ULONG pollRate_ = 0;
    bool changing_ = false;
    ULONG busyLeft_ = 0;
    bool setFailed_ = false;
    ULONG busyPolls_ = kTaloDefaultBusyPolls;
    ULONG confirmRate_ = 0;
    bool errorBit_ = false;
    ULONG replyLength_ = 4;
    std::vector<TaloRateRequest> rateRequests_;
    TaloStatusMode statusMode_ = TaloStatusMode::Normal;
    bool externalClock_ = false;
    bool clockLocked_ = false;
    uint64_t mismatchedPackets_ = 0;
    uint64_t capturedFrames_ = 0;
    uint64_t playbackBytes_ = 0;
    // The packets of the most recent bus intervals, each in the place of its interval (the
    // vectors keep their room, so a packet costs no allocation).
    struct KeptPacket
    {
        uint64_t interval = ~uint64_t(0);
        std::vector<UCHAR> bytes;
    };
    static constexpr size_t kPlaybackPacketsKept = 64;
    std::array<KeptPacket, kPlaybackPacketsKept> playbackPackets_;
    // The last two clock counts asked for (each interval asks for its own and the next one's).
    mutable uint64_t clockCacheInterval_[2] = {~uint64_t(0), ~uint64_t(0)};
    mutable uint64_t clockCacheFrames_[2] = {};
    std::vector<UCHAR> midiReceived_;
    bool statusSeparatorNext_ = true;
    std::map<UCHAR, std::unique_ptr<Usb::Endpoint>> builtIn_;
    std::map<UCHAR, Usb::Endpoint*> replaced_;
    ControlHandler control_;
    // After alternates_, which it reads.
    TaloMidi midi_;
    TaloAnalog analog_;
};

// The descriptors of a variant (TaloStationDescriptors.cpp).
std::vector<UCHAR> BuildTaloDeviceDescriptor(const TaloStationOptions& options);
std::vector<UCHAR> BuildTaloConfiguration(const TaloStationOptions& options);
// wMaxPacketSize of a streaming alternate's data endpoint.
USHORT TaloStreamingPacketSize(const TaloStationOptions& options, ULONG rate, bool capture);

} // namespace Sim
