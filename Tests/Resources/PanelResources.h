// A machine with the panel's process and its resources (the .res that DrvProp3's script compiles
// to) loaded as the program's module.
#pragma once

#include "Platform/Resources/ResourceHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <string>

namespace ResourceTest {

// A fresh machine for each test, with a process named VXDP4420.exe made current by scope. Members
// are built in declaration order (panel needs machine, scope needs panel), and all of them exist
// before SetUp runs.
class PanelResources : public testing::Test
{
protected:
    // Loads the compiled .res as the main module under the program's name; if that fails, the
    // ASSERT ends the test and prints the loader's error text.
    void SetUp() override
    {
        std::string error;
        module = Platform::LoadResourceModule(PANEL_RES_PATH, u"VXDP4420.exe", &error);
        ASSERT_NE(module, nullptr) << error;
        Platform::SetMainResourceModule(module);
    }

    // Puts the thread and default UI languages back to English, so one test's language choice
    // cannot leak into the next, then unloads the module.
    void TearDown() override
    {
        SetThreadUILanguage(0);
        Platform::SetDefaultUILanguages(english, english);
        Platform::UnloadResourceModule(module);
    }

    // The string as LoadStringW gives it, in UTF-8 for readable comparisons.
    static std::string String(UINT id)
    {
        WCHAR buffer[512];
        // n counts the units copied without the terminator, and is 0 when the string is missing,
        // which gives an empty result; longer strings are cut to fit the 512-unit buffer.
        int n = LoadStringW(nullptr, id, buffer, 512);
        return Utf8(buffer, n);
    }

    static std::string Utf8(const WCHAR* text, int count);

    static constexpr LANGID english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    Sim::Machine machine;
    Sim::Process& panel = machine.CreateProcess("VXDP4420.exe", false);
    Sim::ProcessScope scope{panel};
    HMODULE module = nullptr;
};

// Encodes count UTF-16 units as UTF-8, joining a surrogate pair into one code point. Example: D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
inline std::string PanelResources::Utf8(const WCHAR* text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        // The char16_t cast keeps c within 0 to 0xFFFF whatever the width of WCHAR.
        unsigned c = char16_t(text[i]);
        // A high surrogate in the last position has no partner and is written by itself as three
        // bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char16_t(text[++i]) - 0xDC00);
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace ResourceTest
