// The simulated ASIO host: driver discovery in the registry, COM creation, the queries, buffers
// and callbacks, and its bookkeeping of switches, skipped positions and messages.
#include "Sim/Clients/AsioHost.h"

#include "Platform/Win32/ObjBase.h"
#include "Platform/Win32/WinReg.h"

#include <cstring>
#include <map>

namespace Sim {
namespace {

// ASIO callbacks carry no context: the one streaming host of each process.
std::mutex gHostsLock;
std::map<const Process*, AsioHost*> gHosts;

std::string ReadString(HKEY key, const char* value)
{
    char text[256] = {};
    DWORD type = 0;
    DWORD bytes = sizeof(text) - 1;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(text), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return std::string(text);
}

} // namespace

AsioHost::AsioHost(Process& process) : process_(process)
{
    callbacks_.bufferSwitch = &AsioHost::BufferSwitch;
    callbacks_.sampleRateDidChange = &AsioHost::SampleRateDidChange;
    callbacks_.asioMessage = &AsioHost::AsioMessage;
    callbacks_.bufferSwitchTimeInfo = &AsioHost::BufferSwitchTimeInfo;
}

AsioHost::~AsioHost()
{
    Close();
}

std::vector<AsioDriverEntry> AsioHost::FindDrivers()
{
    ProcessScope scope(process_);
    std::vector<AsioDriverEntry> found;
    HKEY asio = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) {
        return found;
    }
    for (DWORD index = 0;; ++index) {
        char name[256] = {};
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
        std::string clsid = ReadString(entry, "CLSID");
        RegCloseKey(entry);
        std::vector<WCHAR> wide(clsid.begin(), clsid.end());
        wide.push_back(0);
        if (CLSIDFromString(wide.data(), &driver.clsid) == S_OK) {
            found.push_back(driver);
        }
    }
    RegCloseKey(asio);
    return found;
}

HRESULT AsioHost::Create(const std::string& name)
{
    std::vector<AsioDriverEntry> drivers = FindDrivers();
    ProcessScope scope(process_);
    for (const AsioDriverEntry& entry : drivers) {
        if (entry.name != name) {
            continue;
        }
        if (!comInitialized_) {
            HRESULT status = CoInitialize(nullptr);
            if (FAILED(status)) {
                return status;
            }
            comInitialized_ = true;
        }
        // Hosts pass the driver's CLSID as the interface identifier too.
        void* object = nullptr;
        HRESULT status = CoCreateInstance(entry.clsid, nullptr, CLSCTX_INPROC_SERVER, entry.clsid, &object);
        driver_ = static_cast<IASIO*>(object);
        return status;
    }
    return REGDB_E_CLASSNOTREG;
}

ASIOBool AsioHost::Init()
{
    ProcessScope scope(process_);
    return driver_ != nullptr ? driver_->init(nullptr) : ASIOFalse;
}

ASIOError AsioHost::Query(Report* report)
{
    ProcessScope scope(process_);
    if (driver_ == nullptr) {
        return ASE_NotPresent;
    }
    char text[128] = {};
    driver_->getDriverName(text);
    report->driverName = text;
    report->driverVersion = driver_->getDriverVersion();
    std::memset(text, 0, sizeof(text));
    driver_->getErrorMessage(text);
    report->errorMessage = text;
    ASIOError result = driver_->getChannels(&report->inputs, &report->outputs);
    if (result != ASE_OK) {
        return result;
    }
    inputs_ = report->inputs;
    outputs_ = report->outputs;
    driver_->getBufferSize(&report->minSize, &report->maxSize, &report->preferredSize, &report->granularity);
    driver_->getSampleRate(&report->sampleRate);
    driver_->getLatencies(&report->inputLatency, &report->outputLatency);
    report->inputNames.clear();
    report->outputNames.clear();
    for (int direction = 0; direction < 2; ++direction) {
        LONG count = direction == 0 ? report->inputs : report->outputs;
        for (LONG channel = 0; channel < count; ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = direction == 0 ? ASIOTrue : ASIOFalse;
            driver_->getChannelInfo(&info);
            (direction == 0 ? report->inputNames : report->outputNames)
                .push_back(std::string(info.name, strnlen(info.name, 32)));
            report->sampleType = info.type;
        }
    }
    return ASE_OK;
}

ASIOError AsioHost::CreateBuffers(LONG frames)
{
    ProcessScope scope(process_);
    if (driver_ == nullptr) {
        return ASE_NotPresent;
    }
    if (frames == 0) {
        LONG minSize = 0;
        LONG maxSize = 0;
        LONG granularity = 0;
        driver_->getBufferSize(&minSize, &maxSize, &frames, &granularity);
    }
    if (inputs_ == 0 && outputs_ == 0) {
        driver_->getChannels(&inputs_, &outputs_);
    }
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    if (driver_->getChannelInfo(&info) == ASE_OK) {
        sampleBytes_ = info.type == ASIOSTInt16LSB ? 2 : 4;
    }
    infos_.clear();
    for (LONG i = 0; i < inputs_; ++i) {
        infos_.push_back({ASIOTrue, i, {nullptr, nullptr}});
    }
    for (LONG o = 0; o < outputs_; ++o) {
        infos_.push_back({ASIOFalse, o, {nullptr, nullptr}});
    }
    frames_ = frames;
    {
        std::lock_guard<std::mutex> guard(gHostsLock);
        gHosts[&process_] = this;
    }
    return driver_->createBuffers(infos_.data(), static_cast<LONG>(infos_.size()), frames, &callbacks_);
}

ASIOError AsioHost::Start()
{
    ProcessScope scope(process_);
    havePosition_ = false;
    return driver_ != nullptr ? driver_->start() : ASE_NotPresent;
}

ASIOError AsioHost::Stop()
{
    ProcessScope scope(process_);
    return driver_ != nullptr ? driver_->stop() : ASE_NotPresent;
}

ASIOError AsioHost::DisposeBuffers()
{
    ProcessScope scope(process_);
    return driver_ != nullptr ? driver_->disposeBuffers() : ASE_NotPresent;
}

ULONG AsioHost::Release()
{
    ProcessScope scope(process_);
    ULONG count = 0;
    if (driver_ != nullptr) {
        count = driver_->Release();
        driver_ = nullptr;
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
    if (driver_ != nullptr) {
        Stop();
        DisposeBuffers();
    }
    Release();
}

void AsioHost::SetSwitchHook(SwitchHook hook)
{
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
}

std::vector<LONG> AsioHost::Messages() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

AsioHost* AsioHost::Current()
{
    std::lock_guard<std::mutex> guard(gHostsLock);
    auto found = gHosts.find(&CurrentProcess());
    return found != gHosts.end() ? found->second : nullptr;
}

void AsioHost::BufferSwitch(LONG index, ASIOBool)
{
    if (AsioHost* host = Current()) {
        host->OnSwitch(index);
    }
}

ASIOTime* AsioHost::BufferSwitchTimeInfo(ASIOTime* params, LONG index, ASIOBool)
{
    if (AsioHost* host = Current()) {
        host->OnSwitch(index);
    }
    return params;
}

void AsioHost::SampleRateDidChange(ASIOSampleRate) {}

LONG AsioHost::AsioMessage(LONG selector, LONG value, void*, double*)
{
    AsioHost* host = Current();
    return host != nullptr ? host->OnMessage(selector, value) : 0;
}

LONG AsioHost::OnMessage(LONG selector, LONG value)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back(selector);
    }
    switch (selector) {
    case kAsioSelectorSupported:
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

void AsioHost::OnSwitch(LONG index)
{
    // The sample position must advance by one buffer per switch: a larger step is a switch the
    // host never saw.
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    if (driver_ != nullptr && driver_->getSamplePosition(&position, &stamp) == ASE_OK) {
        uint64_t now = (uint64_t(position.hi) << 32) | position.lo;
        uint64_t before = lastPosition_.exchange(now);
        if (havePosition_ && frames_ > 0 && now > before + uint64_t(frames_)) {
            missed_ += (now - before) / uint64_t(frames_) - 1;
        }
        havePosition_ = true;
    }
    Switch view;
    view.half = index;
    view.frames = frames_;
    view.sampleBytes = sampleBytes_;
    view.ordinal = switches_.load();
    for (const ASIOBufferInfo& info : infos_) {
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
