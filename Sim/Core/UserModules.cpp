// The machine's user-mode files, linked libraries and launches, as the host sets them up.
#include "Sim/Core/UserModules.h"

#include "Platform/Nt/WideString.h"
#include "Sim/Core/Process.h"

namespace Sim {

std::u16string UpperPath(std::u16string_view path)
{
    std::u16string upper(path);
    for (char16_t& c : upper) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        } else if (c == u'/') {
            c = u'\\';
        }
    }
    return upper;
}

} // namespace Sim

namespace Platform {

std::u16string SystemDirectoryFor(bool is32Bit)
{
    return is32Bit ? u"C:\\Windows\\SysWOW64" : u"C:\\Windows\\System32";
}

void InstallLinkedModule(const LinkedModule& module)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    std::u16string key = Sim::UpperPath(module.path);
    modules.files[key] = module.path;
    modules.linked[key] = module;
}

void InstallLinkedProgram(const std::u16string& path, ProgramEntry entry)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    std::u16string key = Sim::UpperPath(path);
    modules.files[key] = path;
    modules.programs[key] = std::move(entry);
}

void AddMachineFile(const std::u16string& path)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    modules.files[Sim::UpperPath(path)] = path;
}

void RemoveMachineFile(const std::u16string& path)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    modules.files.erase(Sim::UpperPath(path));
    modules.contents.erase(Sim::UpperPath(path));
}

void WriteMachineFile(const std::u16string& path, const std::vector<uint8_t>& bytes)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    std::u16string key = Sim::UpperPath(path);
    modules.files[key] = path;
    modules.contents[key] = bytes;
}

std::optional<std::vector<uint8_t>> ReadMachineFile(const std::u16string& path)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    std::u16string key = Sim::UpperPath(path);
    if (modules.files.count(key) == 0) {
        return std::nullopt;
    }
    auto found = modules.contents.find(key);
    return found == modules.contents.end() ? std::vector<uint8_t>{} : found->second;
}

void AddMachineFolder(const std::u16string& path)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    std::u16string key = Sim::UpperPath(path);
    while (!key.empty() && key.back() == u'\\') {
        key.pop_back();
    }
    modules.folders.insert(key);
}

void SetMachineDiskFree(uint64_t bytes)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    modules.diskFree = bytes;
}

bool MachineFileExists(const std::u16string& path)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    return modules.files.count(Sim::UpperPath(path)) != 0;
}

void SetProcessProgramFile(Sim::Process& process, const std::u16string& path)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    modules.programFiles[&process] = path;
}

void SetProcessCurrentFolder(Sim::Process& process, const std::u16string& folder)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    modules.currentFolders[&process] = folder;
}

unsigned LoadedModuleCount(const std::u16string& path)
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    std::u16string key = Sim::UpperPath(path);
    unsigned count = 0;
    for (auto& [process, list] : modules.loaded) {
        for (auto& entry : list) {
            if (Sim::UpperPath(entry.module->path) == key) {
                ++count;
            }
        }
    }
    return count;
}

std::vector<LaunchRecord> LaunchRecords()
{
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    return modules.launches;
}

} // namespace Platform
