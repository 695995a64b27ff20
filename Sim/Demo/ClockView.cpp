// Setting and reading a unit's clock through its control device from a user process; every
// buffer lies in the process's user memory.
#include "Sim/Demo/ClockView.h"

#include "Platform/Nt/WideString.h"
#include "Platform/Win32/Windows.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Sim/Demo/DemoLog.h"

#include <cstring>
#include <string>

namespace Demo {

namespace {

// Sends `code` with `bytes` of user memory holding `data` in and out; false when refused.
bool Exchange(Sim::Process& process, HANDLE handle, uint32_t code, void* data, size_t bytes)
{
    // The request goes through a block taken from the process's user memory, so the driver gets a
    // user-mode buffer; `data` is copied in before the call and copied back after it.
    void* block = process.AllocateUserMemory(bytes);
    Check(block != nullptr, "allocate user memory for a clock request");
    std::memcpy(block, data, bytes);
    DWORD returned = 0;
    // One block serves as both input and output buffer, each `bytes` long; the byte count in
    // `returned` is not looked at.
    BOOL ok = DeviceIoControl(handle, code, block, static_cast<DWORD>(bytes), block,
                              static_cast<DWORD>(bytes), &returned, nullptr);
    // The copy back happens whether or not the request was refused, so the caller's buffer always
    // holds whatever the block ended with.
    std::memcpy(data, block, bytes);
    process.FreeUserMemory(block);
    return ok != FALSE;
}

uint32_t ReadValue(Sim::Process& process, HANDLE handle, uint32_t code, const char* name)
{
    ValueBlock block = {0, 0};
    if (!Exchange(process, handle, code, &block, sizeof(block))) {
        // Fail ends the program, so a refused read never returns a value.
        Fail("%s refused (error %u)", name, static_cast<unsigned>(GetLastError()));
    }
    return block.value;
}

} // namespace

ClockView SetAndReadClock(Sim::Process& process, unsigned number, uint32_t rate)
{
    ClockView view;
    // The unit's number becomes the link's last character: number 1 appends '1', number 2 appends
    // '2'.
    std::u16string link = u"\\\\.\\Vxwm442000" + std::u16string(1, static_cast<char16_t>(u'0' + number));
    Sim::ProcessScope scope(process);
    HANDLE handle = CreateFileW(Platform::AsWide(link.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    Check(handle != INVALID_HANDLE_VALUE, "the unit's control device opens for the clock requests");
    ValueBlock set = {0, rate};
    // A refused set is recorded, not fatal: the caller checks that an unsupported rate such as
    // 22050 Hz is refused and leaves the rate unchanged.
    view.setAccepted = Exchange(process, handle, IOCTL_CLOCK_SET_RATE, &set, sizeof(set));
    view.currentRate = ReadValue(process, handle, IOCTL_CLOCK_GET_RATE, "the rate request");
    view.reportedRate =
        ReadValue(process, handle, IOCTL_CLOCK_GET_REPORTED_RATE, "the reported-rate request");
    // The status block is 20 bytes, zeroed so that fields the driver leaves untouched read as 0.
    uint8_t status[20] = {};
    Check(Exchange(process, handle, IOCTL_CLOCK_GET_STATUS, status, sizeof(status)),
          "the clock status request");
    // This overwrites the value read just above with the four bytes at offset 4 of the status
    // block.
    std::memcpy(&view.reportedRate, status + 4, 4);
    view.statusByte6 = status[12];
    view.statusByte7 = status[13];
    // Bytes 16 to 19 of the status block are copied in host byte order.
    std::memcpy(&view.streamsActive, status + 16, 4);
    // Every failure above ends the program, so the handle is closed only on this path.
    Check(CloseHandle(handle) != FALSE, "close the control device");
    return view;
}

void PrintClockView(const ClockView& view, uint32_t asked, uint32_t deviceRate)
{
    Detail("  set rate      %u Hz: %s", asked, view.setAccepted ? "confirmed by the device" : "refused");
    Detail("  clock         running at %u Hz, the device reports %u Hz", view.currentRate, view.reportedRate);
    // Only statusByte6 and streamsActive are printed; statusByte7 stays in the view unprinted.
    Detail("  clock source  %s, streams %s", view.statusByte6 != 0 ? "external" : "internal",
           view.streamsActive != 0 ? "active" : "idle");
    Detail("  the device    runs at %u Hz", deviceRate);
}

} // namespace Demo
