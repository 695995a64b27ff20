// The simulated ASIO host: driver discovery in the registry, COM creation, the queries, buffers
// and callbacks, and its bookkeeping of switches, skipped positions and messages.
#include "Sim/Clients/AsioHost.h"

#include "Platform/Asio/AsioInterface.h"
#include "Platform/Win32/ComHost.h"
#include "Platform/Win32/ObjBase.h"
#include "Platform/Win32/WinReg.h"

#include <cstring>
#include <map>

namespace Sim {

// Holds the ASIO types. driver is the interface that Create obtains and Release releases, and
// callbacks is the table handed to createBuffers. infos lists every input channel, then every
// output channel; createBuffers fills each entry's two buffer pointers, and HandleSwitch reads
// them.
struct AsioHost::Detail
{
    IASIO* driver = nullptr;
    ASIOCallbacks callbacks;
    std::vector<ASIOBufferInfo> infos;
};

namespace {

// ASIO callbacks carry no context: the one streaming host of each process.
std::mutex gHostsLock;
// One host per process: CreateBuffersFor enters its host, overwriting an earlier host of the same
// process, and Release removes the entry only while it still names that host.
std::map<const Process*, AsioHost*> gHosts;

// Looks up the host of the process the calling thread runs in. It is null when that process has
// none, and then the callbacks do nothing and messages answer 0.
AsioHost* CurrentHost()
{
    std::lock_guard<std::mutex> guard(gHostsLock);
    auto found = gHosts.find(&CurrentProcess());
    return found != gHosts.end() ? found->second : nullptr;
}

std::string ReadString(HKEY key, const char* value)
{
    char text[256] = {};
    DWORD type = 0;
    // One byte short of the buffer, so the zero-filled last byte still ends a value stored without
    // its own terminator. A failed read, a longer value or a type other than REG_SZ gives an empty
    // string.
    DWORD bytes = sizeof(text) - 1;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return std::string(text);
}

} // namespace

// The lambdas capture nothing, so they convert to the plain function pointers the callback table
// holds, and they find their host through CurrentHost. Rate changes are ignored;
// bufferSwitchTimeInfo does what bufferSwitch does and hands params back unchanged.
AsioHost::AsioHost(Process& process) : process_(process), detail_(std::make_unique<Detail>())
{
    detail_->callbacks.bufferSwitch = [](LONG index, ASIOBool) {
        if (AsioHost* host = CurrentHost()) {
            OnSwitch(host, index);
        }
    };
    detail_->callbacks.sampleRateDidChange = [](ASIOSampleRate) {};
    detail_->callbacks.asioMessage = [](LONG selector, LONG value, void*, double*) -> LONG {
        AsioHost* host = CurrentHost();
        return host != nullptr ? OnMessage(host, selector, value) : 0;
    };
    detail_->callbacks.bufferSwitchTimeInfo = [](ASIOTime* params, LONG index, ASIOBool) -> ASIOTime* {
        if (AsioHost* host = CurrentHost()) {
            OnSwitch(host, index);
        }
        return params;
    };
}

bool AsioHost::HasDriver() const
{
    return detail_->driver != nullptr;
}

AsioHost::~AsioHost()
{
    Close();
}

LONG AsioHost::RegisterServer(const std::u16string& path)
{
    ProcessScope scope(process_);
    return Platform::RegisterServer(path);
}

std::vector<AsioDriverEntry> AsioHost::FindDrivers()
{
    ProcessScope scope(process_);
    std::vector<AsioDriverEntry> found;
    HKEY asio = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) {
        return found;
    }
    // Enumeration stops at the first failing index, which includes the end of the list. A subkey
    // that won't open is skipped, and missing values leave empty strings.
    for (DWORD index = 0;; ++index) {
        char name[256] = {};
        // Reset each round, because RegEnumKeyExA overwrites it with the name's length.
        DWORD length = sizeof(name);
        if (RegEnumKeyExA(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        HKEY entry = nullptr;
        if (RegOpenKeyExA(asio, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) {
            continue;
        }
        AsioDriverEntry driver;
        driver.name = name;
        driver.description = ReadString(entry, "Description");
        driver.clsid = ReadString(entry, "CLSID");
        RegCloseKey(entry);
        found.push_back(driver);
    }
    RegCloseKey(asio);
    return found;
}

LONG AsioHost::Create(const std::string& name)
{
    // Runs before this method's own ProcessScope, since FindDrivers opens one of its own. The
    // first entry whose key name matches exactly is used; when none matches, the result is
    // REGDB_E_CLASSNOTREG.
    std::vector<AsioDriverEntry> drivers = FindDrivers();
    ProcessScope scope(process_);
    for (const AsioDriverEntry& entry : drivers) {
        if (entry.name != name) {
            continue;
        }
        // COM is initialized once per host, and comInitialized_ lets Release undo it exactly once.
        if (!comInitialized_) {
            HRESULT status = CoInitialize(nullptr);
            if (FAILED(status)) {
                return status;
            }
            comInitialized_ = true;
        }
        // Widens char by char, which is correct for the ASCII text of a CLSID string.
        std::vector<WCHAR> wide(entry.clsid.begin(), entry.clsid.end());
        wide.push_back(0);
        CLSID clsid;
        HRESULT status = CLSIDFromString(wide.data(), &clsid);
        if (FAILED(status)) {
            return status;
        }
        // Hosts pass the driver's CLSID as the interface identifier too.
        void* object = nullptr;
        status = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
        detail_->driver = static_cast<IASIO*>(object);
        return status;
    }
    return REGDB_E_CLASSNOTREG;
}

LONG AsioHost::Init()
{
    ProcessScope scope(process_);
    IASIO* driver = detail_->driver;
    return driver != nullptr ? driver->init(nullptr) : ASIOFalse;
}

LONG AsioHost::Query(Report* report)
{
    IASIO*& driver = detail_->driver;
    ProcessScope scope(process_);
    if (driver == nullptr) {
        return ASE_NotPresent;
    }
    char text[128] = {};
    driver->getDriverName(text);
    report->driverName = text;
    report->driverVersion = driver->getDriverVersion();
    std::memset(text, 0, sizeof(text));
    driver->getErrorMessage(text);
    report->errorMessage = text;
    ASIOError result = driver->getChannels(&report->inputs, &report->outputs);
    // A failing getChannels returns before the counts are cached and leaves the remaining report
    // fields as they were.
    if (result != ASE_OK) {
        return result;
    }
    // Cached for CreateBuffers, which otherwise asks the driver itself.
    inputs_ = report->inputs;
    outputs_ = report->outputs;
    driver->getBufferSize(&report->minSize, &report->maxSize, &report->preferredSize, &report->granularity);
    driver->getSampleRate(&report->sampleRate);
    driver->getLatencies(&report->inputLatency, &report->outputLatency);
    report->inputNames.clear();
    report->outputNames.clear();
    for (int direction = 0; direction < 2; ++direction) {
        LONG count = direction == 0 ? report->inputs : report->outputs;
        for (LONG channel = 0; channel < count; ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = direction == 0 ? ASIOTrue : ASIOFalse;
            // strnlen stops at 32 bytes, so a name that fills the field without a terminator still
            // ends there.
            driver->getChannelInfo(&info);
            (direction == 0 ? report->inputNames : report->outputNames)
                .push_back(std::string(info.name, strnlen(info.name, 32)));
            // Overwritten for each channel, so sampleType ends as the type of the last output, or
            // of the last input when there are no outputs.
            report->sampleType = info.type;
        }
    }
    return ASE_OK;
}

LONG AsioHost::CreateBuffers(LONG frames)
{
    {
        ProcessScope scope(process_);
        // Both counts at zero means Query has not cached them. This scope closes before
        // CreateBuffersFor opens its own.
        if (detail_->driver != nullptr && inputs_ == 0 && outputs_ == 0) {
            detail_->driver->getChannels(&inputs_, &outputs_);
        }
    }
    return CreateBuffersFor(inputs_, outputs_, frames);
}

LONG AsioHost::CreateBuffersFor(LONG inputs, LONG outputs, LONG frames)
{
    ProcessScope scope(process_);
    IASIO* driver = detail_->driver;
    if (driver == nullptr) {
        return ASE_NotPresent;
    }
    // A frame count of 0 asks for the driver's preferred size.
    if (frames == 0) {
        LONG minSize = 0;
        LONG maxSize = 0;
        LONG granularity = 0;
        driver->getBufferSize(&minSize, &maxSize, &frames, &granularity);
    }
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    // The sample width follows input channel 0: 2 bytes for ASIOSTInt16LSB, otherwise 4. If the
    // query fails, the previous width stays.
    if (driver->getChannelInfo(&info) == ASE_OK) {
        sampleBytes_ = info.type == ASIOSTInt16LSB ? 2 : 4;
    }
    detail_->infos.clear();
    for (LONG i = 0; i < inputs; ++i) {
        detail_->infos.push_back({ASIOTrue, i, {nullptr, nullptr}});
    }
    for (LONG o = 0; o < outputs; ++o) {
        detail_->infos.push_back({ASIOFalse, o, {nullptr, nullptr}});
    }
    frames_ = frames;
    {
        // The host is entered before createBuffers, so any callback the driver makes from inside
        // that call already finds it.
        std::lock_guard<std::mutex> guard(gHostsLock);
        gHosts[&process_] = this;
    }
    return driver->createBuffers(detail_->infos.data(), static_cast<LONG>(detail_->infos.size()), frames,
                                 &detail_->callbacks);
}

LONG AsioHost::SamplePosition(uint64_t* samples, uint64_t* stampNs)
{
    ProcessScope scope(process_);
    if (detail_->driver == nullptr) {
        return ASE_NotPresent;
    }
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    // The outputs are written whatever the result. hi and lo join into 64-bit values, so hi 1 and
    // lo 0 give 4294967296.
    LONG result = detail_->driver->getSamplePosition(&position, &stamp);
    *samples = (uint64_t(position.hi) << 32) | position.lo;
    *stampNs = (uint64_t(stamp.hi) << 32) | stamp.lo;
    return result;
}

LONG AsioHost::CanSampleRate(double rate)
{
    IASIO*& driver = detail_->driver;
    ProcessScope scope(process_);
    return driver != nullptr ? driver->canSampleRate(rate) : ASE_NotPresent;
}

LONG AsioHost::SetSampleRate(double rate)
{
    IASIO*& driver = detail_->driver;
    ProcessScope scope(process_);
    return driver != nullptr ? driver->setSampleRate(rate) : ASE_NotPresent;
}

LONG AsioHost::Start()
{
    IASIO*& driver = detail_->driver;
    ProcessScope scope(process_);
    // Cleared so that the first switch after a start does not count a gap against the position of
    // an earlier run.
    havePosition_ = false;
    return driver != nullptr ? driver->start() : ASE_NotPresent;
}

LONG AsioHost::Stop()
{
    IASIO*& driver = detail_->driver;
    ProcessScope scope(process_);
    return driver != nullptr ? driver->stop() : ASE_NotPresent;
}

LONG AsioHost::DisposeBuffers()
{
    IASIO*& driver = detail_->driver;
    ProcessScope scope(process_);
    return driver != nullptr ? driver->disposeBuffers() : ASE_NotPresent;
}

ULONG AsioHost::Release()
{
    IASIO*& driver = detail_->driver;
    ProcessScope scope(process_);
    // Returns the driver's remaining reference count, or 0 without a driver; the map entry and COM
    // are cleaned up either way.
    ULONG count = 0;
    if (driver != nullptr) {
        count = driver->Release();
        driver = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(gHostsLock);
        auto found = gHosts.find(&process_);
        if (found != gHosts.end() && found->second == this) {
            gHosts.erase(found);
        }
    }
    if (comInitialized_) {
        CoUninitialize();
        comInitialized_ = false;
    }
    return count;
}

void AsioHost::Close()
{
    // Stop and DisposeBuffers run only when a driver exists, and their results are ignored;
    // Release always runs.
    if (detail_->driver != nullptr) {
        Stop();
        DisposeBuffers();
    }
    Release();
}

void AsioHost::SetSwitchHook(SwitchHook hook)
{
    // HandleSwitch copies the hook under this lock and calls the copy outside it, so a hook can
    // replace itself without deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
}

std::vector<LONG> AsioHost::Messages() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

LONG AsioHost::OnMessage(AsioHost* host, LONG selector, LONG value)
{
    return host->HandleMessage(selector, value);
}

LONG AsioHost::HandleMessage(LONG selector, LONG value)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Every selector is recorded before it is answered, unknown ones too.
        messages_.push_back(selector);
    }
    switch (selector) {
    case kAsioSelectorSupported:
        // Claims exactly the four selectors that the cases below answer with 1.
        return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                       value == kAsioLatenciesChanged
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
        // A host answers by releasing the driver and creating it anew (its own thread, later).
        ++resetRequests_;
        return 1;
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
        return 1;
    default:
        return 0;
    }
}

void AsioHost::OnSwitch(AsioHost* host, LONG index)
{
    host->HandleSwitch(index);
}

void AsioHost::HandleSwitch(LONG index)
{
    IASIO* driver = detail_->driver;
    // The sample position must advance by one buffer per switch: a larger step is a switch the
    // host never saw.
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    if (driver != nullptr && driver->getSamplePosition(&position, &stamp) == ASE_OK) {
        uint64_t now = (uint64_t(position.hi) << 32) | position.lo;
        uint64_t before = lastPosition_.exchange(now);
        // With frames_ at 256, a step from 1024 to 1792 spans three buffers, so two switches were
        // missed. A step of one buffer or less counts none.
        if (havePosition_ && frames_ > 0 && now > before + uint64_t(frames_)) {
            missed_ += (now - before) / uint64_t(frames_) - 1;
        }
        havePosition_ = true;
    }
    Switch view;
    view.half = index;
    view.frames = frames_;
    view.sampleBytes = sampleBytes_;
    // The count before this switch, so the first switch has ordinal 0; switches_ grows only after
    // the hook returns.
    view.ordinal = switches_.load();
    for (const ASIOBufferInfo& info : detail_->infos) {
        // index & 1 picks which of each channel's two buffers this switch exposes.
        BYTE* half = static_cast<BYTE*>(info.buffers[index & 1]);
        if (info.isInput) {
            view.inputs.push_back(half);
        } else {
            view.outputs.push_back(half);
        }
    }
    SwitchHook hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        hook = hook_;
    }
    if (hook) {
        hook(view);
    }
    ++switches_;
}

} // namespace Sim
