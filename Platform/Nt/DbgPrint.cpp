// DbgPrint and DbgPrintEx: the narrow format is rewritten for the wide printf engine of the
// safe-string routines (a bare %s or %c is narrow here, %S and %C wide) and the line goes to the
// machine's debug log.
#include "Platform/Nt/DbgHost.h"
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/Rtl.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/WideString.h"
#include "Sim/Core/Machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace Platform {

namespace {

// The size of the formatting buffer in characters, not counting the terminator.
constexpr size_t kMaxLineChars = 512;

// One log per machine. `lock` guards both `lines` and `dropped`.
class DebugLogService : public Sim::MachineService
{
public:
    explicit DebugLogService(Sim::Machine&) {}

    std::mutex lock;
    std::deque<DebugLine> lines;
    size_t dropped = 0;
};

// Needs a current machine. Record checks Sim::Machine::Exists() first; the public readers below do
// not.
DebugLogService& Log()
{
    return Sim::Machine::Current().Service<DebugLogService>();
}

// The environment is read on the first call only. Later changes to SIM_DBGPRINT are not seen.
bool EchoToStderr()
{
    static const bool echo = [] {
        const char* value = std::getenv("SIM_DBGPRINT");
        return value != nullptr && std::strcmp(value, "0") != 0;
    }();
    return echo;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The narrow format as a wide one with every text and character conversion's size explicit, so
// that the wide engine reads the same arguments. %p becomes a 16-digit hexadecimal number.
// *wideText tells whether a conversion takes wide text or a wide character.
std::u16string WideFormat(const char* format, bool* wideText)
{
    *wideText = false;
    std::u16string out;
    const char* p = format;
    // Widens each byte by zero-extension, so a byte such as 0xE9 becomes the char16_t 0x00E9.
    auto copy = [&] { out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p++))); };
    while (*p != 0) {
        if (*p != '%') {
            copy();
            continue;
        }
        copy();
        // "%%" copies both characters and begins no conversion.
        if (*p == '%') {
            copy();
            continue;
        }
        while (*p != 0 && std::strchr("-+ #0", *p) != nullptr) {
            copy();
        }
        if (*p == '*') {
            copy();
        }
        while (IsDigit(*p)) {
            copy();
        }
        if (*p == '.') {
            copy();
            if (*p == '*') {
                copy();
            }
            while (IsDigit(*p)) {
                copy();
            }
        }
        bool sized = false;
        // Checked before any size prefix is consumed, so only a leading 'l' or 'w' makes a %s or
        // %c wide.
        bool wideSize = *p == 'l' || *p == 'w';
        if (std::strncmp(p, "I64", 3) == 0) {
            copy(), copy(), copy();
            sized = true;
        } else if (std::strncmp(p, "ll", 2) == 0) {
            copy(), copy();
            sized = true;
        } else if (*p != 0 && std::strchr("lwhz", *p) != nullptr) {
            copy();
            sized = true;
        }
        // %hS stays narrow because the 'h' just copied is the last output character. %S, %C, %lS,
        // %ls, %ws and %lc all take wide arguments.
        if ((*p == 's' || *p == 'c') && wideSize) {
            *wideText = true;
        } else if ((*p == 'S' || *p == 'C') && !(sized && *p != 0 && out.back() == u'h')) {
            *wideText = true;
        }
        // The size goes first, so "%s" becomes "%hs" (narrow) and "%S" becomes "%wS" (wide) for
        // the wide engine. A bare %p becomes "%016I64X" and its 'p' is skipped.
        if (!sized && (*p == 's' || *p == 'c')) {
            out.push_back(u'h');
        } else if (!sized && (*p == 'S' || *p == 'C')) {
            out.push_back(u'w');
        } else if (!sized && *p == 'p') {
            out += u"016I64X";
            ++p;
            continue;
        }
        // At the end of the string nothing is left to copy, so a trailing "%" stays as it is.
        if (*p != 0) {
            copy();
        }
    }
    return out;
}

void Record(ULONG componentId, ULONG level, std::string text)
{
    // Only one final '\n' is removed. A line of just "\n" is logged as an empty line.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // The echo happens even when no machine exists. Only the log needs one.
    if (EchoToStderr()) {
        std::fprintf(stderr, "[dbg %lu/%lu] %s\n", static_cast<unsigned long>(componentId),
                     static_cast<unsigned long>(level), text.c_str());
    }
    if (!Sim::Machine::Exists()) {
        return;
    }
    DebugLogService& log = Log();
    uint64_t now = Sim::Machine::Current().Now();
    std::lock_guard<std::mutex> guard(log.lock);
    // At capacity the oldest line is dropped and counted. The 4097th line pushes out the first and
    // sets dropped to 1.
    if (log.lines.size() == kDebugLogCapacity) {
        log.lines.pop_front();
        ++log.dropped;
    }
    log.lines.push_back({now, componentId, level, std::move(text)});
}

ULONG Print(ULONG componentId, ULONG level, PCSTR format, va_list args)
{
    // STATUS_INVALID_PARAMETER is returned as a ULONG. Nothing is logged.
    if (format == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool wideText = false;
    std::u16string wideFormat = WideFormat(format, &wideText);
    // Checked on the rewritten format before any argument is read.
    if (wideText && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // Wide text is converted with pageable tables: PASSIVE_LEVEL only.
        VerifierFail("IRQL_NOT_LESS_OR_EQUAL", "DbgPrint of wide text above PASSIVE_LEVEL",
                     std::source_location::current());
    }
    WCHAR line[kMaxLineChars + 1];
    // The engine reads a copy, so the caller's va_list is not advanced by this call.
    va_list copy;
    va_copy(copy, args);
    NTSTATUS status = RtlStringCchVPrintfW(line, kMaxLineChars + 1, AsWide(wideFormat.c_str()), copy);
    va_end(copy);
    // Any other status, such as an overflow on a line longer than the buffer, logs whatever the
    // buffer holds.
    if (status == STATUS_INVALID_PARAMETER) {
        // A conversion the host's engine lacks: the format is kept as written.
        Record(componentId, level, std::string("[not expanded] ") + format);
    } else {
        Record(componentId, level, Utf16ToUtf8(AsU16(line)));
    }
    return STATUS_SUCCESS;
}

} // namespace

// Returns a copy taken under the lock, so later prints do not change it.
std::vector<DebugLine> DebugLog()
{
    DebugLogService& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    return {log.lines.begin(), log.lines.end()};
}

size_t DebugLogDropped()
{
    DebugLogService& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.dropped;
}

// Also resets the dropped count, so both start from zero.
void ClearDebugLog()
{
    DebugLogService& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.lines.clear();
    log.dropped = 0;
}

} // namespace Platform

// The caller owns arglist and ends it. Print works on a copy of it.
extern "C" ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist)
{
    return Platform::Print(ComponentId, Level, Format, arglist);
}

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG status = Platform::Print(ComponentId, Level, Format, args);
    va_end(args);
    return status;
}

extern "C" ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    // Lines from DbgPrint are logged under kDbgPrintComponent and DPFLTR_INFO_LEVEL.
    ULONG status = Platform::Print(Platform::kDbgPrintComponent, DPFLTR_INFO_LEVEL, Format, args);
    va_end(args);
    return status;
}
