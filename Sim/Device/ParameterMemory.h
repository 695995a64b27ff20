// The unit's parameter memory: the device's half of the exclusive-message exchange on USB-MIDI
// cable 1. It takes the bytes the host writes on that cable, checks each message (ids, command,
// checksum, address map, lengths, nibbles) and applies data sets and answers data requests; it
// reports values changed at the unit (the simulated front panel), and sends level reports every
// 50 ms of virtual time while metering is on. Messages for the host go to the owner's sink.
// Transport-free: the USB device model wires Receive and the sink to its MIDI endpoints.
//
// Needs the simulated machine: its lock, metering timer and DPC live in non-paged pool,
// allocated at construction and freed at destruction (at PASSIVE_LEVEL), so nothing is left.
// Receive, TurnKnob and the accessors may be called at DISPATCH_LEVEL or below; the sink is
// called with no lock held, at the caller's IRQL or from the metering DPC.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Device/ExclusiveAssembler.h"
#include "Sim/Device/ParameterMap.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace Sim {

// Why a message from the host was dropped.
enum class ParamRejection : uint8_t
{
    WrongHeader,    // not the unit's ids after F0
    WrongLength,    // shorter than any message, or not the length of its address's form
    UnknownCommand, // byte 6 neither data set nor data request
    BadChecksum,
    UnknownAddress, // not in the map (a channel of 2 or more, a mixer level of 3 or more, ...)
    WrongDirection, // a data set of a report-only address, a request of a write-only one
    BadValue,       // a nibble above 0x0F, a request for a size other than the form's
    Cut,            // a status byte (a new F0 included) arrived inside the message
    TooLong,        // more than 72 bytes
    Count,
};
constexpr size_t kParamRejectionCount = static_cast<size_t>(ParamRejection::Count);
const char* RejectionName(ParamRejection reason);

struct ParamCounters
{
    uint64_t messages = 0;     // complete messages (F0 ... F7) from the host
    uint64_t applied = 0;      // data sets taken
    uint64_t answered = 0;     // data requests answered
    uint64_t sent = 0;         // messages handed to the sink
    uint64_t levelReports = 0; // of them, level reports
    uint64_t strayBytes = 0;   // data bytes and F7 outside any message
    std::array<uint64_t, kParamRejectionCount> rejected{};

    uint64_t Rejected(ParamRejection reason) const { return rejected[static_cast<size_t>(reason)]; }
    uint64_t RejectedTotal() const;
};

// One input's monitor as the host last set it.
struct InputMonitorState
{
    uint32_t off = 0;  // 1: monitor off
    uint32_t pan = 0;  // 16 bits
    uint32_t gain = 0; // 24 bits
};

constexpr size_t kMeterLevelCount = 8;
using MeterLevelSet = std::array<uint16_t, kMeterLevelCount>;

class ParameterMemory
{
public:
    using Sink = std::function<void(std::vector<uint8_t>)>;
    using LevelSource = std::function<MeterLevelSet()>;

    // Level reports while metering is on: one per period of virtual time.
    static constexpr uint64_t kLevelPeriod = 50 * 10000;
    static constexpr uint16_t kMaxLevel = 0x3FFF;

    ParameterMemory();
    ~ParameterMemory();
    ParameterMemory(const ParameterMemory&) = delete;
    ParameterMemory& operator=(const ParameterMemory&) = delete;

    void SetSink(Sink sink);
    // Called with no lock held after values changed (a data set from the host, a knob), so
    // that the unit's signal path can follow them.
    void SetChangeObserver(std::function<void()> observer);
    // Where level reports take their levels (the unit's signal path; empty: none). SetLevels
    // gives fixed levels instead (a test's scripted readings); the later of the two calls
    // decides. With neither, every level is 0.
    void SetLevelSource(LevelSource source);
    void SetLevels(const MeterLevelSet& levels);

    // Bytes of cable 1 written by the host, in any chunking.
    void Receive(const uint8_t* bytes, size_t count);

    // A change at the unit: sets the value and sends its one-value report. False (nothing sent)
    // for a value out of the field's range.
    bool TurnKnob(ParamField field, uint32_t value);
    bool TurnKnob(std::string_view name, uint32_t value);
    // Sends the one-value report of the value held, unchanged.
    void ReportValue(ParamField field);
    // New firmware versions, reported at once (the 21-byte form).
    void SetVersions(uint32_t bios, uint32_t main);
    // Ends the automatic sensitivity run with its results: the two sens values and the idle
    // state, each reported.
    void FinishAutoSens(uint8_t sens0, uint8_t sens1);

    uint32_t Value(ParamField field) const;
    std::optional<uint32_t> Value(std::string_view name) const;
    // The value at a map address of one parameter; nothing for any other address.
    std::optional<uint32_t> ValueAt(const uint8_t address[4]) const;
    ParamValues Values() const;
    // The memory image: the 59-byte block as the unit would report it now.
    std::array<uint8_t, kWholeBlockBytes> Image() const;
    InputMonitorState Monitor(size_t input) const;
    bool MeteringOn() const;
    ParamCounters Counters() const;

private:
    struct Clock;
    class Locked;
    using Outbox = std::vector<std::vector<uint8_t>>;

    void OnMeterTick();
    uint64_t Due() const;
    void Deliver(Outbox& out);
    void NotifyChange();

    // With the lock held.
    void Handle(const uint8_t* message, size_t length, Outbox& out);
    void HandleRequest(const MapEntry& entry, const uint8_t* message, size_t length, Outbox& out);
    bool Apply(const MapEntry& entry, const uint8_t* data, Outbox& out);
    void SetMetering(bool on);
    void Reject(ParamRejection reason);
    std::vector<uint8_t> ReportOf(ParamField field) const;
    std::vector<uint8_t> BlockReport() const;
    std::vector<uint8_t> LevelReport(const MeterLevelSet& levels) const;

    Clock* clock_ = nullptr;
    Sink sink_;
    std::function<void()> observer_;
    LevelSource source_;
    bool scripted_ = false;
    MeterLevelSet levels_{};
    ExclusiveAssembler assembler_;
    ParamValues values_;
    std::array<InputMonitorState, kMonitorInputs> monitors_{};
    bool metering_ = false;
    uint64_t meterStart_ = 0;
    uint64_t periodsSent_ = 0;
    ParamCounters counters_;
};

} // namespace Sim
