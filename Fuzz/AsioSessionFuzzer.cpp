// Fuzz target: random sequences of ASIO session requests, with random records, sent to two units'
// control devices from a 64-bit and a 32-bit simulated process, as a confused or hostile ASIO
// client would: registrations with handles of every kind (the process's own events and threads,
// another process's, made-up values, kernel-looking values), map requests whose address, size,
// period, ring size and data offset are random and whose buffer may be freed while it is mapped,
// starts and stops in any order, position and output-ready requests, threads that end while they
// are registered, processes killed with whatever they hold (their rundown closes their handles,
// then looks for pages still locked; a new process takes the client's place), and virtual time
// passing in between. Any crash, sanitizer report, verifier report or hang is a finding.
//
// An input is a sequence of steps, each:
//   byte 0    bit 0: the 32-bit process; bit 1: unit 2 (else unit 1); bits 2-7: the action
//   then the action's own bytes, as far as the input reaches (past its end: zeros)
#include "Fuzz/FuzzInput.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Sim/Core/Machine.h"
#include "Tests/Support/DriverBench.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxSteps = 24;
constexpr unsigned kUnits = 2;
constexpr size_t kRecordBytes = 4096;
constexpr size_t kSharedBytes = 16 * 4096;

DWORD WINAPI WaitForGo(LPVOID parameter)
{
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 0;
}

// One simulated client process with what its requests may name.
struct Client
{
    Sim::Process* process = nullptr;
    HANDLE units[kUnits] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE events[3] = {};
    HANDLE go = nullptr;
    HANDLE thread = nullptr;
    uint8_t* record = nullptr;
    uint8_t* shared[2] = {};
    uint64_t tokens[kUnits][2] = {};

    void Begin(Sim::Process& p)
    {
        process = &p;
        Sim::ProcessScope scope(p);
        for (unsigned u = 0; u < kUnits; ++u) {
            units[u] = SysTest::DriverBench::OpenUnit(u + 1);
        }
        for (HANDLE& event : events) {
            event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        }
        go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, WaitForGo, go, 0, nullptr);
        record = static_cast<uint8_t*>(p.AllocateUserMemory(kRecordBytes));
        for (uint8_t*& block : shared) {
            block = static_cast<uint8_t*>(p.AllocateUserMemory(kSharedBytes));
        }
    }

    // A handle as a client would write it into a record (32-bit clients sign-extend).
    uint64_t Field(HANDLE handle) const
    {
        auto value = reinterpret_cast<uintptr_t>(handle);
        return process->Is32Bit() ? uint64_t(int64_t(int32_t(uint32_t(value)))) : value;
    }

    // Ends the registered thread (the driver's watcher sees it end) and starts another.
    void ReplaceThread()
    {
        Sim::ProcessScope scope(*process);
        SetEvent(go);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(go);
        go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, WaitForGo, go, 0, nullptr);
    }

    // Kills the process with what it holds; a new process of the same kind takes its place.
    void Replace()
    {
        Sim::Process& old = *process;
        old.Terminate(1);
        *this = Client{};
        Begin(Sim::Machine::Current().CreateProcess(old.Is32Bit() ? "client32.exe" : "client64.exe",
                                                    old.Is32Bit()));
    }

    // Frees a shared buffer (mapped or not) and allocates a new one.
    void ReplaceShared(unsigned which)
    {
        process->FreeUserMemory(shared[which]);
        shared[which] = static_cast<uint8_t*>(process->AllocateUserMemory(kSharedBytes));
    }

    NTSTATUS Send(unsigned unit, uint32_t code, const void* in, uint32_t inBytes, uint32_t outBytes,
                  void* out)
    {
        Sim::ProcessScope scope(*process);
        uint32_t bytes = std::min<uint32_t>(std::max(inBytes, outBytes), kRecordBytes);
        std::memset(record, 0, bytes);
        if (in != nullptr) {
            std::memcpy(record, in, std::min(inBytes, bytes));
        }
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(units[unit], code, bytes ? record : nullptr, std::min(inBytes, bytes),
                                  bytes ? record : nullptr, std::min(outBytes, bytes), &returned, nullptr);
        if (returned > std::min(outBytes, bytes)) {
            std::fprintf(stderr, "*** ASIO session fuzzer: a reply longer than the output buffer\n");
            std::abort();
        }
        if (out != nullptr) {
            std::memcpy(out, record, std::min<uint32_t>(outBytes, bytes));
        }
        return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
};

class Environment : public SysTest::DriverBench
{
public:
    Environment()
    {
        Start();
        for (unsigned u = 0; u < kUnits; ++u) {
            StartUnit();
        }
        clients_[0].Begin(Process64());
        clients_[1].Begin(Process32());
    }

    Client& ClientOf(uint8_t selector) { return clients_[selector & 1]; }
    Client& Other(uint8_t selector) { return clients_[(selector & 1) ^ 1]; }

    // A handle for a record, chosen by the input.
    uint64_t PickHandle(FuzzInput& in, uint8_t selector)
    {
        Client& client = ClientOf(selector);
        Client& other = Other(selector);
        switch (in.Byte() % 10) {
        case 0:
            return 0;
        case 1:
        case 2:
        case 3:
            return client.Field(client.events[in.Byte() % 3]);
        case 4:
            return client.Field(client.thread);
        case 5:
            return client.Field(other.events[0]); // a handle of the other process
        case 6:
            return client.Field(client.units[0]); // a file, not an event or a thread
        case 7:
            return uint64_t(int64_t(-2)); // the calling thread's pseudo-handle
        case 8:
            return 0xFFFFFFFF80000000ULL | (in.Word16() << 2); // a kernel handle's form
        default:
            return uint64_t(in.Word32()) | (uint64_t(in.Byte()) << 32);
        }
    }

    void Step(FuzzInput& in)
    {
        uint8_t selector = in.Byte();
        Client& client = ClientOf(selector);
        unsigned unit = (selector >> 1) & 1;
        switch ((selector >> 2) % 12) {
        case 0:
        case 1: {
            RegisterBlock block{};
            block.isMaster = in.Byte() & 1;
            block.statusEvent = PickHandle(in, selector);
            block.unitEvent = PickHandle(in, selector);
            block.clientThread = PickHandle(in, selector);
            client.Send(unit, IOCTL_ASIO_REGISTER, &block, sizeof(block), sizeof(block), &block);
            client.tokens[unit][0] = block.statusToken;
            client.tokens[unit][1] = block.unitToken;
            break;
        }
        case 2: {
            RegisterBlock block{};
            block.isMaster = in.Byte() & 1;
            bool known = in.Byte() & 1;
            block.statusToken = known ? client.tokens[unit][0] : in.Word32();
            block.unitToken = known ? client.tokens[unit][1] : in.Word32();
            block.clientThread = PickHandle(in, selector);
            client.Send(unit, IOCTL_ASIO_UNREGISTER, &block, sizeof(block), sizeof(block), nullptr);
            break;
        }
        case 3:
        case 4: {
            // A map request: sizes from small choices or raw values, an address in one of the
            // process's buffers (at an offset), the other process's, or raw.
            uint8_t shape = in.Byte();
            uint32_t period = (shape & 1) ? 1u << (in.Byte() % 15) : in.Word32();
            uint32_t ring = (shape & 2) ? period * 64 : in.Word32();
            uint8_t* block = client.shared[in.Byte() & 1];
            uint32_t dataOffset = (shape & 4) ? 104 : in.Word16();
            std::memcpy(block, &dataOffset, sizeof(dataOffset));
            uint64_t address = reinterpret_cast<uintptr_t>(block) + ((shape & 8) ? in.Word16() : 0);
            if (shape & 16) {
                address = reinterpret_cast<uintptr_t>(Other(selector).shared[0]);
            }
            if (shape & 32) {
                address = uint64_t(in.Word32()) | (uint64_t(in.Word16()) << 32);
            }
            uint32_t bytes = (shape & 64) ? kSharedBytes : in.Word32();
            if (client.process->Is32Bit()) {
                BufferMapRequest32 request{0, period, ring, uint32_t(address), bytes};
                client.Send(unit, IOCTL_ASIO_MAP_BUFFER, &request, sizeof(request), sizeof(request), nullptr);
            } else {
                BufferMapRequest request{0, period, ring, 0, address, bytes, 0};
                client.Send(unit, IOCTL_ASIO_MAP_BUFFER, &request, sizeof(request), sizeof(request), nullptr);
            }
            break;
        }
        case 5:
            client.Send(unit, IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0, 0, nullptr);
            break;
        case 6: {
            StartRequest request{};
            request.armPeriodEvent = in.Byte() & 1;
            request.periodEvent = PickHandle(in, selector);
            client.Send(unit, IOCTL_ASIO_START, &request, sizeof(request), sizeof(request), nullptr);
            break;
        }
        case 7: {
            StopRequest request{};
            request.stopPeriodEvents = in.Byte() & 1;
            client.Send(unit, IOCTL_ASIO_STOP, &request, sizeof(request), sizeof(request), nullptr);
            break;
        }
        case 8: {
            // The client side of a running session: its period counter, stop flag and ring
            // positions written at random, then the position and output-ready requests.
            uint8_t* block = client.shared[in.Byte() & 1];
            uint32_t field = in.Byte() % 26;
            uint32_t value = in.Word32();
            std::memcpy(block + field * 4, &value, sizeof(value));
            PositionBlock position{0, in.Word32(), 0, 0};
            client.Send(unit, IOCTL_ASIO_GET_POSITION, &position, sizeof(position), sizeof(position),
                        nullptr);
            client.Send(unit, IOCTL_ASIO_OUTPUT_READY, nullptr, 0, 0, nullptr);
            break;
        }
        case 9: {
            // Any ASIO code with a random record and lengths.
            static const uint32_t codes[] = {IOCTL_ASIO_START,
                                             IOCTL_ASIO_STOP,
                                             IOCTL_ASIO_UNMAP_BUFFER,
                                             IOCTL_ASIO_GET_LATENCIES,
                                             IOCTL_ASIO_RESERVED_84B,
                                             IOCTL_ASIO_GET_BUFFER_SIZE,
                                             IOCTL_ASIO_RESERVED_84D,
                                             IOCTL_ASIO_GET_SAMPLE_SIZE,
                                             IOCTL_ASIO_GET_POSITION,
                                             IOCTL_ASIO_MAP_BUFFER,
                                             IOCTL_ASIO_REGISTER,
                                             IOCTL_ASIO_UNREGISTER,
                                             IOCTL_ASIO_SET_BUS_TIME,
                                             IOCTL_ASIO_SET_SESSION_INFO,
                                             IOCTL_ASIO_GET_SESSION_INFO,
                                             IOCTL_ASIO_OUTPUT_READY,
                                             IOCTL_ASIO_SET_SAMPLE_RATE,
                                             IOCTL_ASIO_CAN_SAMPLE_RATE,
                                             IOCTL_ASIO_GET_STATUS,
                                             IOCTL_ASIO_GET_SAMPLE_RATE,
                                             IOCTL_ASIO_GET_LOW_LATENCY};
            uint32_t code = codes[in.Byte() % (sizeof(codes) / sizeof(codes[0]))];
            uint32_t inBytes = in.Byte();
            uint32_t outBytes = in.Byte();
            std::vector<uint8_t> record = in.Bytes(inBytes);
            record.resize(std::max<uint32_t>({inBytes, outBytes, 1}));
            client.Send(unit, code, record.data(), inBytes, outBytes, nullptr);
            break;
        }
        case 10:
            switch (in.Byte() % 3) {
            case 0:
                client.ReplaceShared(in.Byte() & 1);
                break;
            case 1:
                client.ReplaceThread();
                break;
            default:
                client.Replace();
                break;
            }
            break;
        default:
            Machine().RunFor((1 + in.Byte() % 64) * Sim::kMillisecond);
            break;
        }
    }

    // Puts both units back to no session, whatever the input left (the next input starts there).
    void Settle()
    {
        for (Client& client : clients_) {
            for (unsigned unit = 0; unit < kUnits; ++unit) {
                for (uint32_t which : {0u, 1u}) {
                    StopRequest stop{0, which, 0};
                    client.Send(unit, IOCTL_ASIO_STOP, &stop, sizeof(stop), sizeof(stop), nullptr);
                }
                client.Send(unit, IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0, 0, nullptr);
                for (uint8_t master : {0, 1}) {
                    RegisterBlock block{};
                    block.isMaster = master;
                    block.statusToken = client.tokens[unit][0];
                    block.unitToken = client.tokens[unit][1];
                    block.clientThread = client.Field(client.thread);
                    client.Send(unit, IOCTL_ASIO_UNREGISTER, &block, sizeof(block), sizeof(block), nullptr);
                }
            }
        }
        Machine().RunFor(2 * Sim::kMillisecond);
    }

private:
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
    for (size_t i = 0; i < kMaxSteps && !reader.Empty(); ++i) {
        environment.Step(reader);
    }
    environment.Settle();
    return 0;
}
