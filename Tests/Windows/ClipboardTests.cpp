// The clipboard: who may open it and write to it, the text formats read in either form, data
// that outlives the thread that set it, and the edit control's cut, copy and paste by message
// and by key.
#include "WindowTestSupport.h"

#include "Platform/Win32/WinGlobal.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace WindowTests;

namespace {

class ClipboardTest : public WindowTest
{
protected:
    void SetUp() override
    {
        parent = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {100, 100, 600, 500});
        Platform::HostPumpMessages();
    }
    void TearDown() override
    {
        // A failed check may leave the clipboard open to this thread.
        CloseClipboard();
    }

    // Replaces the clipboard's contents with one format of these bytes.
    static bool Put(HWND owner, UINT format, const void* bytes, size_t size)
    {
        HANDLE block = GlobalAlloc(GMEM_MOVEABLE, size);
        if (block == nullptr) {
            return false;
        }
        std::memcpy(GlobalLock(block), bytes, size);
        GlobalUnlock(block);
        bool done = OpenClipboard(owner) && EmptyClipboard() && SetClipboardData(format, block) == block;
        CloseClipboard();
        return done;
    }
    static bool PutText(HWND owner, const std::u16string& text)
    {
        return Put(owner, CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    }
    // The bytes of one format, up to and without the terminating null; "<none>" when absent.
    static std::string Read(UINT format)
    {
        if (!OpenClipboard(nullptr)) {
            return "<not opened>";
        }
        std::string bytes = "<none>";
        HANDLE block = GetClipboardData(format);
        if (block != nullptr) {
            const char* data = static_cast<const char*>(GlobalLock(block));
            size_t size = GlobalSize(block);
            size_t unit = format == CF_UNICODETEXT ? 2 : 1;
            size_t end = 0;
            while (end + unit <= size && std::memcmp(data + end, "\0\0", unit) != 0) {
                end += unit;
            }
            bytes.assign(data, end);
            GlobalUnlock(block);
        }
        CloseClipboard();
        return bytes;
    }
    static std::string Utf16Bytes(const std::u16string& text)
    {
        return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    }

    HWND parent = nullptr;
};

TEST_F(ClipboardTest, TextInEitherFormatIsReadInBoth)
{
    const std::string ansi = "d\xE9j\xE0 12.5";
    const std::u16string wide = u"d\u00E9j\u00E0 12.5";
    ASSERT_TRUE(Put(parent, CF_TEXT, (ansi + '\0').c_str(), ansi.size() + 1));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_EQ(Read(CF_TEXT), ansi);
    EXPECT_EQ(Read(CF_UNICODETEXT), Utf16Bytes(wide));

    // A character beyond the ANSI code page reads as '?' in CF_TEXT.
    ASSERT_TRUE(PutText(parent, u"5\u20AC"));
    EXPECT_EQ(Read(CF_UNICODETEXT), Utf16Bytes(u"5\u20AC"));
    EXPECT_EQ(Read(CF_TEXT), "5?");
    EXPECT_EQ(Read(42), "<none>");
    EXPECT_EQ(GetClipboardOwner(), parent);

    ASSERT_TRUE(OpenClipboard(parent));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_TRUE(CloseClipboard());
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
}

DWORD WINAPI TryOpen(LPVOID result)
{
    BOOL opened = OpenClipboard(nullptr);
    *static_cast<DWORD*>(result) = opened ? 0 : GetLastError();
    if (opened) {
        CloseClipboard();
    }
    return 0;
}

// Another thread's attempt to open the clipboard: 0 when it could, else its last error.
DWORD OpenFromAnotherThread()
{
    DWORD result = 0xFFFFFFFF;
    HANDLE thread = CreateThread(nullptr, 0, TryOpen, &result, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    return result;
}

TEST_F(ClipboardTest, OnlyTheThreadThatOpenedItUsesItAndOnlyAnOwnerWrites)
{
    HANDLE block = GlobalAlloc(GMEM_MOVEABLE, 2);
    // Closed: every use but opening fails.
    SetLastError(0);
    EXPECT_FALSE(CloseClipboard());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN));
    EXPECT_FALSE(EmptyClipboard());
    EXPECT_EQ(SetClipboardData(CF_TEXT, block), nullptr);
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN));

    // Open here: another thread cannot open it until it is closed.
    ASSERT_TRUE(OpenClipboard(parent));
    EXPECT_EQ(GetOpenClipboardWindow(), parent);
    EXPECT_EQ(OpenFromAnotherThread(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(CloseClipboard());
    EXPECT_EQ(OpenFromAnotherThread(), 0u);

    // Opened without a window, emptying leaves no owner, and nothing can be set.
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_EQ(GetClipboardOwner(), nullptr);
    EXPECT_EQ(SetClipboardData(CF_TEXT, block), nullptr);
    ASSERT_TRUE(CloseClipboard());
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
    GlobalFree(block);
}

DWORD WINAPI CopyAndEnd(LPVOID)
{
    HWND window = CreateWindowExW(0, L"Recorder", L"copier", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                  nullptr, nullptr, nullptr);
    HANDLE block = GlobalAlloc(GMEM_MOVEABLE, 6);
    std::memcpy(GlobalLock(block), u"42", 6);
    GlobalUnlock(block);
    if (OpenClipboard(window)) {
        EmptyClipboard();
        SetClipboardData(CF_UNICODETEXT, block);
        CloseClipboard();
    }
    DestroyWindow(window);
    return 0;
}

TEST_F(ClipboardTest, TextOutlivesTheThreadAndWindowThatSetIt)
{
    HANDLE thread = CreateThread(nullptr, 0, CopyAndEnd, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(Read(CF_UNICODETEXT), Utf16Bytes(u"42"));
    EXPECT_EQ(GetClipboardOwner(), nullptr) << "the owner window is gone";
}

TEST_F(ClipboardTest, AnEditCutsCopiesAndPastesByMessageAndByKey)
{
    using Act = std::function<void(HWND)>;
    auto message = [](UINT msg) { return Act([msg](HWND edit) { SendMessageW(edit, msg, 0, 0); }); };
    auto keys = [](UINT vk, bool ctrl, bool shift) {
        return Act([=](HWND) { Platform::HostKeyCombo(vk, ctrl, shift, false); });
    };
    struct Case
    {
        const char* name;
        Act act;
        DWORD style;
        std::u16string before; // the clipboard's text before
        std::u16string text;   // the edit's text after (it starts as "1234" with "23" selected)
        std::u16string after;  // the clipboard's text after
    };
    const Case cases[] = {
        {"WM_COPY", message(WM_COPY), 0, u"x", u"1234", u"23"},
        {"Ctrl+C", keys('C', true, false), 0, u"x", u"1234", u"23"},
        {"Ctrl+Insert", keys(VK_INSERT, true, false), 0, u"x", u"1234", u"23"},
        {"WM_CUT", message(WM_CUT), 0, u"x", u"14", u"23"},
        {"Ctrl+X", keys('X', true, false), 0, u"x", u"14", u"23"},
        {"Shift+Delete", keys(VK_DELETE, false, true), 0, u"x", u"14", u"23"},
        {"WM_CLEAR", message(WM_CLEAR), 0, u"x", u"14", u"x"},
        {"WM_PASTE", message(WM_PASTE), 0, u"ab", u"1ab4", u"ab"},
        {"Ctrl+V", keys('V', true, false), 0, u"ab", u"1ab4", u"ab"},
        {"Shift+Insert", keys(VK_INSERT, false, true), 0, u"ab", u"1ab4", u"ab"},
        {"paste, first line only", message(WM_PASTE), 0, u"5\r\n6", u"154", u"5\r\n6"},
        {"paste within the limit", message(WM_PASTE), 0, u"56789", u"15674", u"56789"},
        {"paste uppercased", message(WM_PASTE), ES_UPPERCASE, u"ab", u"1AB4", u"ab"},
        {"paste into a number edit", message(WM_PASTE), ES_NUMBER, u"0x", u"10x4", u"0x"},
        {"read-only paste", message(WM_PASTE), ES_READONLY, u"ab", u"1234", u"ab"},
        {"read-only cut", message(WM_CUT), ES_READONLY, u"x", u"1234", u"23"},
        {"password copy", message(WM_COPY), ES_PASSWORD, u"x", u"1234", u"x"},
    };
    int id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(PutText(parent, c.before));
        HWND edit =
            CreateWindowExW(0, L"Edit", L"1234", WS_CHILD | WS_VISIBLE | WS_BORDER | c.style, 10, 10, 80, 23,
                            parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(++id)), nullptr, nullptr);
        ASSERT_NE(edit, nullptr);
        SendMessageW(edit, EM_LIMITTEXT, 5, 0);
        SetFocus(edit);
        SendMessageW(edit, EM_SETSEL, 1, 3);
        Platform::HostPumpMessages();
        c.act(edit);
        Platform::HostPumpMessages();
        EXPECT_EQ(Platform::HostWindowText(edit), c.text);
        EXPECT_EQ(Read(CF_UNICODETEXT), Utf16Bytes(c.after));
        EXPECT_EQ(GetOpenClipboardWindow(), nullptr) << "the edit closed the clipboard";
        DestroyWindow(edit);
    }
}

} // namespace
