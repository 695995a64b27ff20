// Reading a unit through its control device from a user process, as the control panel does:
// every buffer lies in the process's user memory.
#include "Sim/Demo/UnitView.h"

#include "Platform/Nt/WideString.h"
#include "Platform/Win32/Windows.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Sim/Demo/DemoLog.h"

#include <cstring>
#include <string>

namespace Demo {

namespace {

// One block of the process's user memory, freed when it goes.
class UserBlock
{
public:
    UserBlock(Sim::Process& process, size_t bytes)
        : process_(process), bytes_(bytes), data_(process.AllocateUserMemory(bytes))
    {
        Check(data_ != nullptr, "allocate user memory for a request");
    }
    ~UserBlock() { process_.FreeUserMemory(data_); }
    UserBlock(const UserBlock&) = delete;
    UserBlock& operator=(const UserBlock&) = delete;

    void* get() const { return data_; }
    DWORD size() const { return static_cast<DWORD>(bytes_); }

private:
    Sim::Process& process_;
    size_t bytes_;
    void* data_;
};

// Sends `code` with one user buffer of `T` as input and output and copies the answer out.
template <typename T> T Request(Sim::Process& process, HANDLE handle, uint32_t code, const char* name)
{
    UserBlock block(process, sizeof(T));
    std::memset(block.get(), 0, sizeof(T));
    DWORD bytes = 0;
    if (!DeviceIoControl(handle, code, block.get(), block.size(), block.get(), block.size(), &bytes,
                         nullptr)) {
        Fail("%s refused (error %u)", name, static_cast<unsigned>(GetLastError()));
    }
    T answer;
    std::memcpy(&answer, block.get(), sizeof(T));
    return answer;
}

std::string Narrow(const uint16_t* text, size_t count)
{
    std::string result;
    for (size_t i = 0; i < count; ++i) {
        result += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    }
    return result;
}

} // namespace

UnitView ReadUnitView(Sim::Process& process, unsigned number)
{
    UnitView view;
    std::u16string link = u"\\\\.\\Vxwm442000" + std::u16string(1, static_cast<char16_t>(u'0' + number));
    view.link = Narrow(reinterpret_cast<const uint16_t*>(link.c_str()), link.size());

    Sim::ProcessScope scope(process);
    HANDLE handle = CreateFileW(Platform::AsWide(link.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        view.openError = GetLastError();
        return view;
    }
    view.opened = true;
    view.bcdDevice = Request<uint32_t>(process, handle, IOCTL_DEVICE_GET_BCD, "the bcdDevice request");
    view.version = Request<uint32_t>(process, handle, IOCTL_DEVICE_GET_VERSION, "the version request");
    view.highSpeed =
        Request<uint32_t>(process, handle, IOCTL_DEVICE_GET_HIGH_SPEED, "the high-speed request") != 0;
    HostNameBlock host =
        Request<HostNameBlock>(process, handle, IOCTL_DEVICE_GET_HOST_NAME, "the host-name request");
    Check(host.nameBytes <= kHostNameMaxBytes && host.nameBytes % 2 == 0, "host name length in range");
    view.hostName = Narrow(host.name, host.nameBytes / 2);
    ChannelCountBlock channels =
        Request<ChannelCountBlock>(process, handle, IOCTL_DEVICE_GET_CHANNELS, "the channel-count request");
    Check(channels.valid == 1, "the channel counts are valid");
    view.outputs = channels.outputCount;
    view.inputs = channels.inputCount;
    SettingsRequest settings =
        Request<SettingsRequest>(process, handle, IOCTL_SETTINGS_GET, "the settings request");
    Check(settings.result == 1, "the settings request answers 1");
    view.settings = settings.settings;
    Check(CloseHandle(handle) != FALSE, "close the control device");
    return view;
}

void PrintUnitView(const UnitView& view)
{
    if (!view.opened) {
        Detail("%s: not found (error %u)", view.link.c_str(), view.openError);
        return;
    }
    Detail("%s opened", view.link.c_str());
    Detail("  firmware      bcdDevice 0x%04x, version %u", view.bcdDevice, view.version);
    Detail("  USB speed     %s", view.highSpeed ? "high speed" : "full speed");
    Detail("  host ctrl     %s", view.hostName.c_str());
    Detail("  channels      %u out, %u in", view.outputs, view.inputs);
    const UnitSettingsBlock& s = view.settings;
    Detail("  settings      buffer index %u, %s samples, low latency %s, multichannel %s, MIDI lite %s",
           s.bufSize2, s.asio32BitSamples != 0 ? "32-bit" : "16-bit", s.asioLL2 != 0 ? "on" : "off",
           s.use2ch != 0 ? "on" : "off", s.midiInLite != 0 ? "on" : "off");
}

} // namespace Demo
