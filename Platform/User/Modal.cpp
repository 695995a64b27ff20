// Message boxes, the common file dialogs and ShellExecute as a test sees them: each call is
// recorded; a message box or file dialog takes the next answer the test scripted, after running
// its modal loop (the owner disabled meanwhile, as a modal box does) for the scripted virtual
// time, so timers and posted messages keep being dispatched. Modal UI with no scripted answer
// is a fault of the test: the process stops with a report instead of hanging.
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/CommDlg.h"
#include "Platform/Win32/ShellApi.h"
#include "Platform/Win32/UserModeHost.h"
#include "Platform/Win32/WinUserHost.h"

#include <cstdio>
#include <cstdlib>

using namespace User;

namespace User {

// Answers are consumed in the order HostScriptAnswer queued them. An empty queue returns false so
// the caller can report the unscripted UI. A queue whose front is for another kind aborts at once,
// so one wrong answer is not silently used by a different dialog.
bool TakeAnswer(const char* kind, Sim::ScriptedAnswer* answer)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    if (wm.answers.empty()) {
        return false;
    }
    const Sim::ScriptedAnswer& next = wm.answers.front();
    if (next.kind != kind) {
        std::fprintf(stderr, "*** window system: %s shown while the next scripted answer is for %s\n", kind,
                     next.kind.c_str());
        std::abort();
    }
    *answer = next;
    wm.answers.pop_front();
    return true;
}

// Encodes each UTF-16 unit as UTF-8 on its own; surrogate halves are not combined and each becomes
// three bytes. For example, 0xE9 becomes 0xC3 0xA9. It is used only for the text in stderr
// reports.
std::string Narrow(const std::u16string& text)
{
    std::string result;
    for (char16_t c : text) {
        if (c < 0x80) {
            result.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (c >> 6)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xE0 | (c >> 12)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return result;
}

} // namespace User

namespace {

[[noreturn]] void Unscripted(const char* kind, const std::u16string& text)
{
    std::fprintf(stderr, "*** window system: %s \"%s\" met without a scripted answer\n", kind,
                 Narrow(text).c_str());
    std::abort();
}

// Only the button-group bits of the type are checked. A group not listed here makes every answer
// unfit, so MessageBoxW aborts.
bool AnswerFits(UINT type, int answer)
{
    switch (type & MB_TYPEMASK) {
    case MB_OK:
        return answer == IDOK;
    case MB_OKCANCEL:
        return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE:
        return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL:
        return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO:
        return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL:
        return answer == IDRETRY || answer == IDCANCEL;
    default:
        return false;
    }
}

void Record(const Sim::ModalRecord& record)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    wm.records.push_back(record);
}

// Runs the modal loop for the scripted time with the owner's top-level window disabled.
void RunModal(HWND owner, uint64_t delay)
{
    // Only the owner's top-level ancestor is disabled, and only when it was enabled. It is
    // re-enabled only if this call disabled it and the window survived the modal loop. A zero
    // delay skips the loop entirely.
    HWND root = owner && IsWindow(owner) ? GetAncestor(owner, GA_ROOT) : nullptr;
    bool disabled = root && IsWindowEnabled(root);
    if (disabled) {
        EnableWindow(root, FALSE);
    }
    if (delay) {
        RunMessagesFor(delay);
    }
    if (disabled && IsWindow(root)) {
        EnableWindow(root, TRUE);
    }
}

BOOL FileDialog(const char* kind, LPOPENFILENAMEW ofn)
{
    // The struct size must match OPENFILENAMEW exactly; a larger struct is rejected as well.
    if (!ofn || ofn->lStructSize != sizeof(OPENFILENAMEW) || !ofn->lpstrFile) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::u16string filter;
    // lpstrFilter is a sequence of null-terminated strings ended by an empty one, and each is
    // joined with '|'. For example, "Text\0*.txt\0\0" becomes "Text|*.txt|". The joined filter is
    // what an unscripted report shows.
    for (LPCWSTR p = ofn->lpstrFilter; p && *p; p += Sim::FromWide(p).size() + 1) {
        filter += Sim::FromWide(p) + u"|";
    }
    Sim::ScriptedAnswer answer;
    if (!TakeAnswer(kind, &answer)) {
        Unscripted(kind, filter);
    }
    RunModal(ofn->hwndOwner, answer.delay);
    Sim::ModalRecord record{kind,        ofn->hwndOwner, Sim::FromWide(ofn->lpstrTitle),
                            filter,      ofn->Flags,     answer.answer,
                            answer.path, {0, 0},         {}};
    // The call is recorded before its outcome is known, so a cancelled dialog also appears in
    // HostModalRecords.
    Record(record);
    if (answer.answer != IDOK) {
        return FALSE;
    }
    std::u16string path = answer.path;
    // The default extension is added to a name without one (lpstrDefExt's description).
    size_t slash = path.find_last_of(u"\\/");
    size_t name = slash == std::u16string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of(u'.');
    // Only a dot in the final name component counts. For example, "C:\a.b\file" with "txt" finds
    // the dot at 4, before name 7, so it becomes "C:\a.b\file.txt". The dot is then found again at
    // 11.
    if (ofn->lpstrDefExt && (dot == std::u16string::npos || dot < name)) {
        std::u16string ext = Sim::FromWide(ofn->lpstrDefExt);
        if (!ext.empty() && ext[0] == u'.') {
            ext.erase(0, 1);
        }
        path += u"." + ext;
        dot = path.find_last_of(u'.');
    }
    // nMaxFile includes the terminator. A path that does not fit returns FALSE with the buffer
    // untouched and the answer already recorded.
    if (path.size() + 1 > ofn->nMaxFile) {
        return FALSE;
    }
    Sim::CopyOut(path, ofn->lpstrFile, static_cast<int>(ofn->nMaxFile));
    ofn->nFileOffset = static_cast<WORD>(name);
    ofn->nFileExtension =
        static_cast<WORD>(dot == std::u16string::npos || dot < name ? path.size() : dot + 1);
    return TRUE;
}

} // namespace

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    std::u16string text = Sim::FromWide(lpText);
    // A null caption shows "Error" (MessageBox's page).
    std::u16string caption = lpCaption ? Sim::FromWide(lpCaption) : u"Error";
    Sim::ScriptedAnswer answer;
    if (!TakeAnswer("MessageBox", &answer)) {
        Unscripted("MessageBox", text);
    }
    // The answer must be for a message box and must also be a button of uType's group. Both checks
    // happen before the modal loop runs.
    if (!AnswerFits(uType, answer.answer)) {
        std::fprintf(stderr,
                     "*** window system: scripted answer %d does not fit message box type 0x%x (\"%s\")\n",
                     answer.answer, uType, Narrow(text).c_str());
        std::abort();
    }
    RunModal(hWnd, answer.delay);
    Record({"MessageBox", hWnd, text, caption, uType, answer.answer, u"", {0, 0}, {}});
    return answer.answer;
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    // The ANSI code page of the host is Windows-1252's first half and Latin-1 above it.
    auto widen = [](LPCSTR text) {
        std::u16string wide;
        for (const char* p = text; p && *p; ++p) {
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
        }
        return wide;
    };
    std::u16string text = widen(lpText);
    std::u16string caption = widen(lpCaption);
    // A null caption stays null, so the default caption comes from MessageBoxW. The ANSI text is
    // recorded as the widened text.
    return MessageBoxW(hWnd, reinterpret_cast<LPCWSTR>(text.c_str()),
                       lpCaption ? reinterpret_cast<LPCWSTR>(caption.c_str()) : nullptr, uType);
}

BOOL MessageBeep(UINT)
{
    return TRUE;
}

BOOL GetOpenFileNameW(LPOPENFILENAMEW lpofn)
{
    return FileDialog("GetOpenFileName", lpofn);
}

BOOL GetSaveFileNameW(LPOPENFILENAMEW lpofn)
{
    return FileDialog("GetSaveFileName", lpofn);
}

DWORD CommDlgExtendedError()
{
    // No dialog failure here sets an extended error, so this is always 0.
    return 0;
}

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR,
                        INT nShowCmd)
{
    // The record's text field holds the parameters, and its caption field holds the operation,
    // which is "open" when null. It is recorded even when the file is missing.
    Sim::ModalRecord record{"ShellExecute",
                            hwnd,
                            Sim::FromWide(lpParameters),
                            lpOperation ? Sim::FromWide(lpOperation) : u"open",
                            static_cast<UINT>(nShowCmd),
                            0,
                            Sim::FromWide(lpFile),
                            {0, 0},
                            {}};
    Record(record);
    // Answered by what is on the machine's disk (Platform::AddMachineFile): a missing file is
    // SE_ERR_FNF, as the shell answers.
    if (!lpFile || !*lpFile || !Platform::MachineFileExists(Sim::FromWide(lpFile))) {
        return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(ERROR_FILE_NOT_FOUND));
    }
    // The shell treats any value above 32 as success, so 42 reports that the file opened.
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}

namespace Platform {

void HostScriptAnswer(const std::string& kind, int answer, const std::u16string& path, unsigned delayMs)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    // The delay is stored in 100-nanosecond units, the unit RunModal passes to RunMessagesFor. For
    // example, 250 ms becomes 2,500,000.
    wm.answers.push_back({kind, answer, path, static_cast<uint64_t>(delayMs) * 10000});
}

std::vector<HostModalRecord> HostModalRecords()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    std::vector<HostModalRecord> list;
    for (auto& r : wm.records) {
        list.push_back({r.kind, r.owner, r.text, r.caption, r.flags, r.answer, r.path, r.at, r.checkedIds});
    }
    return list;
}

void HostClearModalRecords()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    wm.records.clear();
}

} // namespace Platform
