// kernel32's directories, program starts (WinExec), the lstr routines and debugger output.
#include "Platform/Win32/AnsiText.h"
#include "Platform/Win32/UserModeHost.h"
#include "Platform/Win32/WinLibrary.h"

#include "Platform/Nt/Dbg.h"
#include "Platform/Nt/WideString.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Core/Process.h"
#include "Sim/Core/UserModules.h"

namespace {

// Answers as GetSystemDirectory does: the length copied, or the size needed with the null.
template <class Char> UINT CopyDirectory(const std::u16string& path, Char* buffer, UINT size)
{
    if (buffer == nullptr || path.size() + 1 > size) {
        return static_cast<UINT>(path.size() + 1);
    }
    for (size_t i = 0; i < path.size(); ++i) {
        buffer[i] = static_cast<Char>(path[i]);
    }
    buffer[path.size()] = 0;
    return static_cast<UINT>(path.size());
}

char16_t Upper(char16_t c)
{
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return static_cast<char16_t>(c - 32);
    }
    return c;
}

int CompareNoCase(const std::u16string& a, const std::u16string& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = Upper(a[i]), y = Upper(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The command line after the program's name (quoted or not) and the blanks that follow it.
std::u16string ArgumentsOf(const std::u16string& commandLine)
{
    size_t at = 0;
    if (!commandLine.empty() && commandLine[0] == u'"') {
        size_t end = commandLine.find(u'"', 1);
        at = end == std::u16string::npos ? commandLine.size() : end + 1;
    } else {
        at = commandLine.find(u' ');
        at = at == std::u16string::npos ? commandLine.size() : at;
    }
    while (at < commandLine.size() && (commandLine[at] == u' ' || commandLine[at] == u'\t')) {
        ++at;
    }
    return commandLine.substr(at);
}

// The folder part of a path, without the closing backslash; empty when it names none.
std::u16string FolderOf(const std::u16string& path)
{
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? u"" : path.substr(0, slash);
}

// Where WinExec finds a program. A name with a folder is taken as given; a bare name is looked
// for in the folder of the caller's program file, the caller's current folder, the system
// directory of its width, the 16-bit system directory ("System") and the Windows directory, in
// that order. (The PATH folders that follow on Windows are not modelled.)
std::u16string SearchProgramFile(Sim::Process& process, const std::u16string& name)
{
    if (name.find_first_of(u"\\/") != std::u16string::npos) {
        return Platform::MachineFileExists(name) ? name : u"";
    }
    std::vector<std::u16string> folders;
    {
        Sim::UserModules& modules = Sim::UserModules::Current();
        std::lock_guard<std::mutex> guard(modules.lock);
        auto program = modules.programFiles.find(&process);
        if (program != modules.programFiles.end() && !FolderOf(program->second).empty()) {
            folders.push_back(FolderOf(program->second));
        }
        auto current = modules.currentFolders.find(&process);
        if (current != modules.currentFolders.end() && !current->second.empty()) {
            std::u16string folder = current->second;
            while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) {
                folder.pop_back();
            }
            folders.push_back(folder);
        }
    }
    folders.push_back(Platform::SystemDirectoryFor(process.Is32Bit()));
    folders.push_back(std::u16string(Platform::kWindowsDirectory) + u"\\System");
    folders.push_back(Platform::kWindowsDirectory);
    for (const auto& folder : folders) {
        std::u16string candidate = folder + u"\\" + name;
        if (Platform::MachineFileExists(candidate)) {
            return candidate;
        }
    }
    return u"";
}

// A new 64-bit process named after the program's file, whose first thread runs the entry.
void StartProgram(const std::u16string& path, std::u16string arguments, int show,
                  Platform::ProgramEntry entry)
{
    size_t slash = path.find_last_of(u"\\/");
    std::string name = Platform::Utf16ToUtf8(slash == std::u16string::npos ? path : path.substr(slash + 1));
    Sim::Process& process = Sim::Machine::Current().CreateProcess(name, false);
    Platform::SetProcessProgramFile(process, path);
    PKTHREAD thread = Sim::CurrentKernel().StartThread(
        process, false, name + " main", [entry = std::move(entry), arguments = std::move(arguments), show] {
            return static_cast<NTSTATUS>(entry(arguments, show));
        });
    if (thread != nullptr) {
        ObfDereferenceObject(thread);
    }
}

} // namespace

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    return CopyDirectory(
        Platform::SystemDirectoryFor(Sim::RequireUserProcess("GetSystemDirectoryW").Is32Bit()), lpBuffer,
        uSize);
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return CopyDirectory(
        Platform::SystemDirectoryFor(Sim::RequireUserProcess("GetSystemDirectoryA").Is32Bit()), lpBuffer,
        uSize);
}

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    return CopyDirectory(Platform::kWindowsDirectory, lpBuffer, uSize);
}

UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return CopyDirectory(Platform::kWindowsDirectory, lpBuffer, uSize);
}

UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow)
{
    Sim::Process& process = Sim::RequireUserProcess("WinExec");
    std::u16string commandLine = Platform::AnsiArgument(lpCmdLine);
    // The program is the first word, or the quoted text at the start.
    std::u16string program;
    if (!commandLine.empty() && commandLine[0] == u'"') {
        size_t end = commandLine.find(u'"', 1);
        program = commandLine.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
    } else {
        program = commandLine.substr(0, commandLine.find(u' '));
    }
    size_t slash = program.find_last_of(u"\\/");
    if (program.find(u'.', slash == std::u16string::npos ? 0 : slash) == std::u16string::npos) {
        program += u".exe";
    }
    std::u16string found = program.empty() ? u"" : SearchProgramFile(process, program);
    Platform::LaunchRecord record{process.Name(), commandLine, found.empty() ? program : found,
                                  uCmdShow,       false,       0};
    Sim::UserModules& modules = Sim::UserModules::Current();
    Platform::ProgramEntry entry;
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        if (found.empty()) {
            record.error = ERROR_FILE_NOT_FOUND;
        } else if (modules.linked.count(Sim::UpperPath(found)) != 0) {
            record.error = ERROR_BAD_FORMAT; // a library is no program
        } else {
            record.started = true;
            auto program = modules.programs.find(Sim::UpperPath(found));
            if (program != modules.programs.end()) {
                entry = program->second;
                record.ran = true;
            }
        }
        modules.launches.push_back(record);
    }
    if (entry) {
        StartProgram(found, ArgumentsOf(commandLine), static_cast<int>(uCmdShow), std::move(entry));
    }
    return record.started ? 33 : record.error;
}

int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2)
{
    if (lpString1 == nullptr || lpString2 == nullptr) {
        return lpString1 == lpString2 ? 0 : (lpString1 == nullptr ? -1 : 1);
    }
    return CompareNoCase(Platform::WideToU16(lpString1), Platform::WideToU16(lpString2));
}

int lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2)
{
    if (lpString1 == nullptr || lpString2 == nullptr) {
        return lpString1 == lpString2 ? 0 : (lpString1 == nullptr ? -1 : 1);
    }
    return CompareNoCase(Platform::AnsiToUtf16(lpString1), Platform::AnsiToUtf16(lpString2));
}

int lstrlenW(LPCWSTR lpString)
{
    return lpString ? static_cast<int>(Platform::WideLength(lpString)) : 0;
}

int lstrlenA(LPCSTR lpString)
{
    return lpString ? static_cast<int>(std::char_traits<char>::length(lpString)) : 0;
}

void OutputDebugStringA(LPCSTR lpOutputString)
{
    DbgPrint("%s", lpOutputString ? lpOutputString : "");
}

void OutputDebugStringW(LPCWSTR lpOutputString)
{
    std::string text = lpOutputString ? Platform::Utf16ToUtf8(Platform::WideToU16(lpOutputString)) : "";
    DbgPrint("%s", text.c_str());
}
