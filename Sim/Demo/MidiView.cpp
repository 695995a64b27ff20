// A short phrase through the MIDI filter: a C major arpeggio with a controller, a program change
// and a small exclusive message, played with the MIDI service's timing.
#include "Sim/Demo/MidiView.h"

#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Clients/MidiClient.h"
#include "Sim/Demo/DemoLog.h"
#include "Sim/Device/TaloStation.h"

#include <algorithm>
#include <string>

namespace Demo {

namespace {

// The bytes {0x3C, 0x40} give "3C 40": each byte is followed by a space, and the last space is
// dropped; an empty vector gives "".
std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char byte[4];
    for (uint8_t value : bytes) {
        // Four chars hold two hex digits, a space and the terminating NUL.
        std::snprintf(byte, sizeof(byte), "%02X ", value);
        text += byte;
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

std::vector<Sim::MidiEvent> Phrase()
{
    std::vector<Sim::MidiEvent> events = {
        {0, {0xC0, 0x00}},       // program: piano
        {0, {0xB0, 0x07, 0x64}}, // volume
    };
    const uint8_t notes[] = {0x3C, 0x40, 0x43, 0x48};
    // Each note adds a note-on and a note-off, so the phrase has 2 + 8 + 1 = 11 events and 5 + 24
    // + 6 = 35 bytes.
    for (uint8_t note : notes) {
        events.push_back({0, {0x90, note, 0x60}});
        events.push_back({120, {0x80, note, 0x00}});
    }
    events.push_back({40, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}); // identity request
    return events;
}

} // namespace

void PlayThroughLoopback(DemoMachine& machine, size_t index)
{
    // The paths of every subdevice the unit's port class device registered under the audio
    // category.
    auto paths = Platform::PortCls::SubdeviceInterfacePaths(machine.PortClassDevice(index), KSCATEGORY_AUDIO);
    // The MIDI filter; the unit's wave filters show under the audio category too.
    paths.erase(
        std::remove_if(paths.begin(), paths.end(),
                       [](const std::u16string& path) { return path.find(u"\\Midi1-1") == path.npos; }),
        paths.end());
    Check(paths.size() == 1, "the unit has one MIDI filter");
    // Narrowing each UTF-16 unit to char is only for the log line; the client still opens the
    // original path.
    std::string path(paths[0].begin(), paths[0].end());
    Detail("MIDI filter %s", path.c_str());
    // The loopback is switched on before any pin opens and off only after the client is gone, so
    // every byte played can come back.
    machine.Station(index).Midi().SetLoopback(true);
    Detail("loopback cable from the MIDI OUT jack to the MIDI IN jack");

    std::vector<Sim::MidiEvent> phrase = Phrase();
    // The expected result: all events' bytes concatenated in playing order, with no timing.
    std::vector<uint8_t> played;
    for (const Sim::MidiEvent& event : phrase) {
        played.insert(played.end(), event.bytes.begin(), event.bytes.end());
    }
    std::vector<uint8_t> back;
    {
        Sim::MidiClient client(machine.UserProcess(), paths[0]);
        Check(client.Error() == ERROR_SUCCESS, "the MIDI filter opens");
        HANDLE render = nullptr;
        HANDLE capture = nullptr;
        Check(client.OpenPin(0, &render) == ERROR_SUCCESS, "the render pin opens");
        Check(client.OpenPin(2, &capture) == ERROR_SUCCESS, "the capture pin opens");
        // Capture runs before render starts, so no byte can come back before recording begins.
        Check(client.StartRecording(capture) == ERROR_SUCCESS, "the capture pin runs");
        Check(client.SetState(render, KSSTATE_RUN) == ERROR_SUCCESS, "the render pin runs");
        Detail("playing %zu events (%zu bytes)", phrase.size(), played.size());
        Check(client.Play(render, phrase) == ERROR_SUCCESS, "the phrase is played");
        // Waits for all played bytes (35 for this phrase) with a limit of 1000, which the check
        // describes as a second.
        Check(client.WaitForBytes(played.size(), 1000), "the phrase comes back within a second");
        client.StopRecording();
        for (const Sim::MidiEvent& event : client.Recorded()) {
            // Recorded times are divided by 10000 to print milliseconds: a time of 1200000 prints
            // as 120.0 ms.
            Detail("  %7.1f ms  %s", double(event.time) / 10000.0, Hex(event.bytes).c_str());
        }
        // The bytes are taken before the pins close and the client goes out of scope at the brace
        // below.
        back = client.RecordedBytes();
        client.ClosePin(render);
        client.ClosePin(capture);
    }
    machine.Station(index).Midi().SetLoopback(false);
    // The comparison covers the byte stream only; the timing of what came back is printed but not
    // checked.
    Check(back == played, "what came back is what was played");
    Detail("%zu bytes back, byte for byte", back.size());
}

} // namespace Demo
