// Fuzz target: random request codes, buffer lengths and contents sent to a unit's control
// device through DeviceIoControl from a 64-bit and a 32-bit simulated process, and from kernel
// mode to a unit at full speed. Each process keeps a handle per unit, as a host does, or opens
// one for a single request, as the panel does; what its requests set up stays with it, and a
// process ends between inputs when the input asks (its rundown closes its handles and then
// looks for pages still locked), a new one taking its place. Any crash, sanitizer report,
// verifier report or hang is a finding; so is a reply that claims more bytes than the caller's
// output buffer.
//
// User-mode requests carry whatever addresses the input gives: the driver probes them and
// refuses those the process cannot read. A kernel-mode request is not probed, so it carries only
// what a kernel caller can give: an address inside its record is null or points into memory the
// caller owns. The one record field a handler reads as an address from a unit at full speed is
// the object of a parameter request's WRITE_ALL (the ASIO map request's buffer is refused there
// before it is read); when not null, it is made to name a state block of the caller's.
//
// An input is one byte (bit 0: the 64-bit process ends after the input, bit 1: the 32-bit one),
// then a sequence of requests, each:
//   byte 0      bit 0: 32-bit process; bits 1-2: target (units 1 and 2 at high speed from user
//               mode, a unit number without a unit, the full-speed unit from kernel mode);
//               bit 3: a handle of its own for the request, else the process's kept handle
//   byte 1      0-43: the code of that table entry; 44-63: a table code with another method;
//               64-255: the code given by the next four bytes
//   2 x 16 bit  input and output length (at most 4096)
//   contents    the request buffer, as far as the input reaches
//   state       from kernel mode, for a WRITE_ALL with an object: the state block it names
#include "Fuzz/FuzzInput.h"
#include "Shared/ControlCodeTable.h"
#include "Shared/DeviceParams.h"
#include "Tests/Support/DriverBench.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxRequests = 8;
constexpr uint32_t kMaxLength = 4096;
constexpr unsigned kUnits = 2;

// A client process and the handles it keeps, one per unit at high speed.
struct Client
{
    Sim::Process* process = nullptr;
    HANDLE kept[kUnits] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};

    HANDLE Kept(ULONG unit)
    {
        if (kept[unit - 1] == INVALID_HANDLE_VALUE) {
            Sim::ProcessScope scope(*process);
            kept[unit - 1] = SysTest::DriverBench::OpenUnit(unit);
        }
        return kept[unit - 1];
    }

    // One request on a kept handle, its buffer in the process's memory.
    SysTest::UserResult Send(HANDLE handle, uint32_t code, std::vector<uint8_t>& buffer, uint32_t inputLength,
                             uint32_t outputLength)
    {
        SysTest::UserResult result = {FALSE, ERROR_INVALID_HANDLE, 0};
        if (handle == INVALID_HANDLE_VALUE) {
            return result;
        }
        Sim::ProcessScope scope(*process);
        void* user = process->AllocateUserMemory(buffer.size());
        std::memcpy(user, buffer.data(), buffer.size());
        result.ok =
            DeviceIoControl(handle, code, user, inputLength, user, outputLength, &result.bytes, nullptr);
        result.error = result.ok ? ERROR_SUCCESS : GetLastError();
        std::memcpy(buffer.data(), user, buffer.size());
        process->FreeUserMemory(user);
        return result;
    }
};

// The machine and its units live for the whole run (never shut down: the process ends).
class Environment : public SysTest::DriverBench
{
public:
    Environment()
    {
        Start();
        SysTest::UnitOptions options;
        options.hostName.reportedBytes = 8;
        options.hostName.nameBytes = SysTest::Utf16Bytes(u"HCD0");
        StartUnit(options);
        options.hostName.reportedBytes = 5000;
        options.hostName.nameBytes = SysTest::Utf16Bytes(std::u16string(2500, u'n'));
        StartUnit(options);
        fullSpeed_ = StartUnit(SysTest::FullSpeedOptions(0x0123));
        clients_[0].process = &Process64();
        clients_[1].process = &Process32();
    }

    // The processes the input's first byte names end (their rundown cleans up after them) and new
    // ones take their places.
    void EndProcesses(uint8_t ends)
    {
        for (unsigned i = 0; i < 2; ++i) {
            if ((ends & (1u << i)) == 0) {
                continue;
            }
            Client& client = clients_[i];
            bool is32Bit = client.process->Is32Bit();
            client.process->Terminate(1);
            client = Client{};
            client.process = &Machine().CreateProcess(is32Bit ? "client32.exe" : "client64.exe", is32Bit);
        }
    }

    static bool FromKernelMode(uint8_t selector) { return ((selector >> 1) & 3) == 3; }

    // A kernel caller's WRITE_ALL names null or its own state block (see the header).
    void OwnAddresses(uint32_t code, uint32_t inputLength, std::vector<uint8_t>& buffer, FuzzInput& reader)
    {
        DeviceParamRequest request;
        if (code != IOCTL_PARAM_REQUEST || inputLength < sizeof(request)) {
            return;
        }
        std::memcpy(&request, buffer.data(), sizeof(request));
        if (request.command != PARAM_WRITE_ALL || request.object == 0) {
            return;
        }
        reader.Fill(reinterpret_cast<uint8_t*>(&kernelState_), sizeof(kernelState_));
        request.object = reinterpret_cast<uintptr_t>(&kernelState_);
        std::memcpy(buffer.data(), &request, sizeof(request));
    }

    void Send(uint8_t selector, uint32_t code, uint32_t inputLength, uint32_t outputLength,
              std::vector<uint8_t>& buffer)
    {
        if (FromKernelMode(selector)) {
            SysTest::RequestResult result =
                KernelIoctl(fullSpeed_, code, buffer.data(), inputLength, outputLength);
            Expect(result.information <= outputLength, "kernel reply longer than the output buffer");
            return;
        }
        ULONG unit = ((selector >> 1) & 3) + 1;
        Client& client = clients_[selector & 1];
        bool kept = (selector & 8) == 0 && unit <= kUnits;
        SysTest::UserResult result =
            kept ? client.Send(client.Kept(unit), code, buffer, inputLength, outputLength)
                 : UserIoctl(*client.process, unit, code, buffer.data(), inputLength, outputLength);
        Expect(result.bytes <= outputLength, "reply longer than the output buffer");
        Expect(result.ok || result.error != ERROR_INSUFFICIENT_BUFFER || result.bytes == 0,
               "a refused short buffer reported bytes");
    }

private:
    static void Expect(bool condition, const char* what)
    {
        if (!condition) {
            std::fprintf(stderr, "*** control device fuzzer: %s\n", what);
            std::abort();
        }
    }

    SysTest::TestUnit* fullSpeed_ = nullptr;
    DeviceStateBlock kernelState_{};
    Client clients_[2];
};

Environment& TheEnvironment()
{
    static Environment* environment = new Environment();
    return *environment;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Environment& environment = TheEnvironment();
    FuzzInput reader(data, size);
    uint8_t ends = reader.Byte();
    for (size_t i = 0; i < kMaxRequests && !reader.Empty(); ++i) {
        uint8_t selector = reader.Byte();
        uint8_t codeSelector = reader.Byte();
        uint32_t code;
        if (codeSelector < kControlCodeCount) {
            code = kControlCodeTable[codeSelector].code;
        } else if (codeSelector < 64) {
            code = kControlCodeTable[codeSelector % kControlCodeCount].code ^ (1 + codeSelector % 3);
        } else {
            code = reader.Word32();
        }
        uint32_t inputLength = std::min(reader.Word16(), kMaxLength);
        uint32_t outputLength = std::min(reader.Word16(), kMaxLength);
        std::vector<uint8_t> buffer(std::max<uint32_t>({inputLength, outputLength, 1}));
        reader.Fill(buffer.data(), inputLength);
        if (Environment::FromKernelMode(selector)) {
            environment.OwnAddresses(code, inputLength, buffer, reader);
        }
        environment.Send(selector, code, inputLength, outputLength, buffer);
    }
    environment.EndProcesses(ends);
    return 0;
}
