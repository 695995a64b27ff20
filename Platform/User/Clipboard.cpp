// The clipboard: one per machine (its window manager), open to one thread at a time. The bytes
// of each format are kept by the window manager, so data outlives the process that set it; a
// caller's block is freed when it closes the clipboard, and GetClipboardData answers a copy in a
// block of the calling process that is freed the same way. CF_TEXT (the ANSI code page) and
// CF_UNICODETEXT stand in for each other, as the system converts between them.
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/AnsiText.h"
#include "Platform/Win32/WinUserClipboard.h"

#include <cstring>

using namespace User;

namespace {

using Clipboard = Sim::WindowManager::Clipboard;

bool OpenedByCaller(const Clipboard& clipboard)
{
    return clipboard.openThread != 0 && clipboard.openThread == CurrentThreadId();
}

bool IsText(UINT format)
{
    return format == CF_TEXT || format == CF_UNICODETEXT;
}

// The text of a CF_TEXT or CF_UNICODETEXT entry, up to its terminating null.
std::u16string TextOf(UINT format, const std::vector<uint8_t>& bytes)
{
    if (format == CF_UNICODETEXT) {
        std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
        return text.substr(0, text.find(u'\0'));
    }
    std::string narrow(bytes.begin(), bytes.end());
    return Platform::AnsiToUtf16(narrow.substr(0, narrow.find('\0')));
}

// A text in the bytes of `format`, with its terminating null.
std::vector<uint8_t> BytesOf(UINT format, const std::u16string& text)
{
    if (format == CF_UNICODETEXT) {
        std::vector<uint8_t> bytes((text.size() + 1) * sizeof(char16_t), 0);
        std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
        return bytes;
    }
    std::string narrow = Platform::Utf16ToAnsi(text);
    std::vector<uint8_t> bytes(narrow.begin(), narrow.end());
    bytes.push_back(0);
    return bytes;
}

// The blocks the caller handed over or was answered; freed outside the lock, in its process.
void FreeBlocks(std::vector<HANDLE> blocks)
{
    for (HANDLE block : blocks) {
        GlobalFree(block);
    }
}

} // namespace

BOOL OpenClipboard(HWND hWndNewOwner)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    if (hWndNewOwner != nullptr && wm.Find(hWndNewOwner) == nullptr) {
        return Fail(1400); // ERROR_INVALID_WINDOW_HANDLE
    }
    Clipboard& clipboard = wm.clipboard;
    ULONG thread = CurrentThreadId();
    if (clipboard.openThread != 0 && clipboard.openThread != thread) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    clipboard.openThread = thread;
    clipboard.openWindow = hWndNewOwner;
    return TRUE;
}

namespace {

// Runs `change` on the clipboard when the calling thread has it open, then frees the blocks
// waiting for release (the caller's, so its process's); ERROR_CLIPBOARD_NOT_OPEN otherwise.
template <class Change> BOOL ChangeOpenClipboard(Change change)
{
    std::vector<HANDLE> release;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Clipboard& clipboard = wm.clipboard;
        if (!OpenedByCaller(clipboard)) {
            return Fail(ERROR_CLIPBOARD_NOT_OPEN);
        }
        change(clipboard);
        release.swap(clipboard.release);
    }
    FreeBlocks(std::move(release));
    return TRUE;
}

} // namespace

BOOL CloseClipboard(void)
{
    return ChangeOpenClipboard([](Clipboard& clipboard) {
        clipboard.openThread = 0;
        clipboard.openWindow = nullptr;
        clipboard.emptiedWithoutWindow = false;
    });
}

BOOL EmptyClipboard(void)
{
    return ChangeOpenClipboard([](Clipboard& clipboard) {
        clipboard.data.clear();
        clipboard.owner = clipboard.openWindow;
        clipboard.emptiedWithoutWindow = clipboard.openWindow == nullptr;
    });
}

HANDLE SetClipboardData(UINT uFormat, HANDLE hMem)
{
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        const Clipboard& clipboard = wm.clipboard;
        // Emptied while opened without a window, the clipboard has no owner to set data for.
        if (!OpenedByCaller(clipboard) || clipboard.emptiedWithoutWindow) {
            Fail(ERROR_CLIPBOARD_NOT_OPEN);
            return nullptr;
        }
    }
    if (uFormat == 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (hMem == nullptr) {
        Fail(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    auto* bytes = static_cast<const uint8_t*>(GlobalLock(hMem));
    if (bytes == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::vector<uint8_t> copy(bytes, bytes + GlobalSize(hMem));
    GlobalUnlock(hMem);
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Clipboard& clipboard = wm.clipboard;
    clipboard.data[uFormat] = std::move(copy);
    clipboard.release.push_back(hMem);
    return hMem;
}

HANDLE GetClipboardData(UINT uFormat)
{
    std::vector<uint8_t> bytes;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        const Clipboard& clipboard = wm.clipboard;
        if (!OpenedByCaller(clipboard)) {
            Fail(ERROR_CLIPBOARD_NOT_OPEN);
            return nullptr;
        }
        auto it = clipboard.data.find(uFormat);
        if (it != clipboard.data.end()) {
            bytes = it->second;
        } else if (IsText(uFormat)) {
            UINT other = uFormat == CF_TEXT ? CF_UNICODETEXT : CF_TEXT;
            auto held = clipboard.data.find(other);
            if (held == clipboard.data.end()) {
                return nullptr;
            }
            bytes = BytesOf(uFormat, TextOf(other, held->second));
        } else {
            return nullptr;
        }
    }
    HANDLE block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    void* data = block != nullptr ? GlobalLock(block) : nullptr;
    if (data == nullptr) {
        if (block != nullptr) {
            GlobalFree(block);
        }
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    GlobalUnlock(block);
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    wm.clipboard.release.push_back(block);
    return block;
}

BOOL IsClipboardFormatAvailable(UINT format)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    const auto& data = wm.clipboard.data;
    if (data.count(format) != 0) {
        return TRUE;
    }
    return IsText(format) && (data.count(CF_TEXT) != 0 || data.count(CF_UNICODETEXT) != 0);
}

HWND GetClipboardOwner(void)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    HWND owner = wm.clipboard.owner;
    return owner != nullptr && wm.Find(owner) != nullptr ? owner : nullptr;
}

HWND GetOpenClipboardWindow(void)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return wm.clipboard.openWindow;
}
