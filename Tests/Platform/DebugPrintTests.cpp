// Debug output: DbgPrint and DbgPrintEx format with the kernel's narrow printf rules and land in
// the machine's bounded debug log; PAGED_CODE() reports pageable code entered above APC_LEVEL.
#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/DbgHost.h"
#include "Sim/Core/Machine.h"

#include "Tests/Support/Verifier.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads a copy of the machine's log and returns the newest line's text. An empty log gives the
// marker "<empty>", so a failed expectation shows that nothing was logged instead of reading past
// the end.
std::string LastLine()
{
    std::vector<Platform::DebugLine> log = Platform::DebugLog();
    return log.empty() ? std::string("<empty>") : log.back().text;
}

TEST(DebugPrint, NarrowFormatRules)
{
    Sim::Machine machine;
    const WCHAR wide[] = L"wide";
    struct Case
    {
        const char* what;
        std::string expected;
        // The wide text is passed as a parameter because each lambda in the table has no captures,
        // so it can convert to this plain function pointer and cannot see the local array.
        void (*print)(const WCHAR* wide);
    };
    // Worked examples: %5d of -42 gives "  -42", %04x of 255 gives "00ff", and %-5.3s of "abcdef"
    // gives "abc  ". The stored "100%" shows that the final line break is not kept. An unsupported
    // %f turns the whole line into "[not expanded] " followed by the raw format.
    const Case cases[] = {
        {"bare %s is narrow", "[narrow]", [](const WCHAR*) { DbgPrint("[%s]", "narrow"); }},
        {"%S is wide", "[wide]", [](const WCHAR* w) { DbgPrint("[%S]", w); }},
        {"%ws and %ls are wide", "[wide|wide]", [](const WCHAR* w) { DbgPrint("[%ws|%ls]", w, w); }},
        {"%hs and %hS are narrow", "[a|b]", [](const WCHAR*) { DbgPrint("[%hs|%hS]", "a", "b"); }},
        {"%c narrow, %C and %wc wide", "[x|y|z]",
         [](const WCHAR*) { DbgPrint("[%c|%C|%wc]", 'x', L'y', L'z'); }},
        {"width, precision and flags", "[  -42|00ff|abc  ]",
         [](const WCHAR*) { DbgPrint("[%5d|%04x|%-5.3s]", -42, 255u, "abcdef"); }},
        {"64-bit sizes", "[18446744073709551615|FFFFFFFFFFFFFFFF]",
         [](const WCHAR*) { DbgPrint("[%I64u|%llX]", ~0ULL, ~0ULL); }},
        {"%p is 16 hex digits", "[00000000DEADBEEF]",
         [](const WCHAR*) { DbgPrint("[%p]", reinterpret_cast<void*>(0xDEADBEEFULL)); }},
        {"%% and a final line break", "100%", [](const WCHAR*) { DbgPrint("100%%\n"); }},
        {"unsupported conversion kept unexpanded", "[not expanded] [%f]",
         [](const WCHAR*) { DbgPrint("[%f]", 1.0); }},
    };
    // Each case is printed and then compared with the newest line only, so the cases do not depend
    // on one another.
    for (const Case& c : cases) {
        c.print(wide);
        EXPECT_EQ(c.expected, LastLine()) << c.what;
    }
}

TEST(DebugPrint, ExKeepsComponentLevelAndTimeAndDbgPrintHasNoComponent)
{
    Sim::Machine machine;
    // Moving the clock forward makes the time-stamp check meaningful. Nothing runs between the
    // print and Now(), so the two must be equal.
    machine.RunFor(5000);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "unit %u failed\n", 3u);
    // A level carrying DPFLTR_MASK is stored exactly as given, with the mask bit still set
    // (checked at 68).
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_MASK | 0x10, "masked level\n");
    DbgPrint("plain\n");
    std::vector<Platform::DebugLine> log = Platform::DebugLog();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("unit 3 failed", log[0].text);
    EXPECT_EQ(ULONG(DPFLTR_IHVAUDIO_ID), log[0].componentId);
    EXPECT_EQ(ULONG(DPFLTR_ERROR_LEVEL), log[0].level);
    EXPECT_EQ(machine.Now(), log[0].time);
    EXPECT_EQ(ULONG(DPFLTR_MASK | 0x10), log[1].level);
    EXPECT_EQ(Platform::kDbgPrintComponent, log[2].componentId);
}

TEST(DebugPrint, LongLineIsCutAt512Characters)
{
    Sim::Machine machine;
    std::string text(600, 'q');
    DbgPrint("%s", text.c_str());
    // The 600 characters are cut to the first 512.
    EXPECT_EQ(std::string(512, 'q'), LastLine());
}

TEST(DebugPrint, LogKeepsTheNewestLinesAndCountsTheDropped)
{
    Sim::Machine machine;
    for (size_t i = 0; i < Platform::kDebugLogCapacity + 3; ++i) {
        DbgPrint("line %u", static_cast<unsigned>(i));
    }
    std::vector<Platform::DebugLine> log = Platform::DebugLog();
    ASSERT_EQ(Platform::kDebugLogCapacity, log.size());
    EXPECT_EQ("line 3", log.front().text);
    EXPECT_EQ(3u, Platform::DebugLogDropped());
    // Clearing empties the lines and also resets the dropped count.
    Platform::ClearDebugLog();
    EXPECT_TRUE(Platform::DebugLog().empty());
    EXPECT_EQ(0u, Platform::DebugLogDropped());
}

TEST(DebugPrint, EachMachineHasItsOwnLog)
{
    {
        Sim::Machine first;
        // The first machine is destroyed at the end of this block, and its line goes with it.
        DbgPrint("first machine");
    }
    Sim::Machine second;
    EXPECT_TRUE(Platform::DebugLog().empty());
}

TEST(DebugPrint, WideTextAbovePassiveLevelIsReportedNarrowTextIsNot)
{
    Sim::Machine machine;
    KIRQL old;
    // At DISPATCH_LEVEL, narrow formatting is still allowed. Any wide conversion (%ws, %S) is
    // reported as IRQL_NOT_LESS_OR_EQUAL, for DbgPrint and DbgPrintEx alike.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DbgPrint("narrow %s %d", "ok", 1);
    EXPECT_EQ("narrow ok 1", LastLine());
    ExpectVerifierFailure([] { DbgPrint("%ws", L"wide"); }, "IRQL_NOT_LESS_OR_EQUAL");
    ExpectVerifierFailure([] { DbgPrintEx(DPFLTR_IHVAUDIO_ID, 0, "%S", L"wide"); }, "IRQL_NOT_LESS_OR_EQUAL");
    // Lowering back to the saved level leaves the machine at the IRQL it started from.
    KeLowerIrql(old);
}

void PageableRoutine()
{
    // The report names the file of this use of the macro, which is why the check at 134 expects
    // "DebugPrintTests.cpp".
    PAGED_CODE();
}

TEST(PagedCode, AllowedUpToApcLevelAndReportedAbove)
{
    Sim::Machine machine;
    struct Case
    {
        KIRQL irql;
        bool reported;
    };
    // PASSIVE_LEVEL and APC_LEVEL must pass quietly; DISPATCH_LEVEL is the first level reported.
    for (Case c : {Case{PASSIVE_LEVEL, false}, Case{APC_LEVEL, false}, Case{DISPATCH_LEVEL, true}}) {
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        if (c.reported) {
            ExpectVerifierFailure(PageableRoutine, "PAGED_CODE", "DebugPrintTests.cpp");
        } else {
            // Inside this scope a verifier report would surface as an exception, so
            // EXPECT_NO_THROW proves that no report was made.
            Platform::VerifierThrowScope scope;
            EXPECT_NO_THROW(PageableRoutine()) << int(c.irql);
        }
        KeLowerIrql(old);
    }
}

} // namespace
