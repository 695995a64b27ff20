// The dialog manager: dialogs created from their templates (sizes in dialog units), the dialog
// class's procedure DefDlgProc, modal dialogs with their loop, and IsDialogMessage's keyboard
// interface (Tab and the arrow keys, Enter for the default button, Escape for IDCANCEL).
//
// Creation follows the documented sequence: the dialog window, WM_SETFONT to it when the
// template names a font, each control in template order (with WM_SETFONT), then WM_INITDIALOG
// with the first control that takes Tab as wParam; the focus goes there when WM_INITDIALOG
// answers TRUE; a template with WS_VISIBLE is shown last. A modal dialog disables its owner
// until it ends (the DialogBox and EndDialog pages).
#include "Platform/User/DialogTemplate.h"
#include "Platform/User/UserInternal.h"
#include "Sim/Windows/Controls.h"

#include <algorithm>
#include <cstring>

using namespace User;

namespace {

// Per-dialog state, hung on the window's control slot so that StateOf's dynamic_cast tells a
// dialog from any other window. DefDlgProcW creates it at WM_NCCREATE; EndDialog writes ended and
// result, and the modal loop in DialogBoxIndirectParamW reads them. defId stays IDOK until a
// BS_DEFPUSHBUTTON item or DM_SETDEFID changes it.
struct DialogState : Sim::ControlState
{
    bool ended = false;
    INT_PTR result = 0;
    UINT defId = IDOK;
    // The control that held focus when the dialog last lost activation or last moved focus;
    // WM_SETFOCUS and WM_ACTIVATE give focus back to it.
    HWND lastFocus = nullptr;
    // Copied from pendingUnits at WM_NCCREATE; MapDialogRect converts with these.
    SIZE baseUnits{6, 13};
    HFONT font = nullptr;
};

// Carries the dialog procedure and base units from CreateDialogIndirectParamW into WM_NCCREATE,
// because CreateWindowExW is given no creation parameter. They are thread_local so that dialogs
// being created on other threads do not see them.
thread_local DLGPROC pendingProc = nullptr;
thread_local SIZE pendingUnits{6, 13};

// Callers must hold wm.lock. Returns null for an unknown handle or for a window without
// DialogState.
DialogState* StateOf(Sim::WindowManager& wm, HWND hwnd)
{
    Sim::Window* window = wm.Find(hwnd);
    return window ? dynamic_cast<DialogState*>(window->control.get()) : nullptr;
}

// The product is taken in 64 bits, so a large value times the numerator cannot overflow a LONG.
// Example: Scale(3, 6, 4) gives 18 and (18 + 2) / 4 = 5, and Scale(-3, 6, 4) gives -5.
LONG Scale(LONG value, LONG numerator, LONG denominator)
{
    // MulDiv's rounding: to the nearest, halves away from zero.
    int64_t product = static_cast<int64_t>(value) * numerator;
    int64_t half = denominator / 2;
    return static_cast<LONG>(product >= 0 ? (product + half) / denominator
                                          : -((-product + half) / denominator));
}

// The right and bottom edges are scaled from x + cx and y + cy rather than from the size, so two
// controls that touch in dialog units also touch in pixels. Example with units {6, 13}: x 7, cx 50
// gives left 11 and right 86; y 5, cy 14 gives top 8 and bottom 31.
RECT ToPixels(SIZE units, short x, short y, short cx, short cy)
{
    return {Scale(x, units.cx, 4), Scale(y, units.cy, 8), Scale(x + cx, units.cx, 4),
            Scale(y + cy, units.cy, 8)};
}

// With a null msg, wParam and lParam are both 0; this asks for the control's general kind and not
// about a particular key.
UINT DlgCode(HWND control, const MSG* msg)
{
    return static_cast<UINT>(
        SendMessageW(control, WM_GETDLGCODE, msg ? msg->wParam : 0, reinterpret_cast<LPARAM>(msg)));
}

// Callers hold wm.lock. An unknown handle counts as not usable.
bool Usable(Sim::WindowManager& wm, HWND hwnd)
{
    Sim::Window* window = wm.Find(hwnd);
    return window && (window->style & WS_VISIBLE) && !(window->style & WS_DISABLED);
}

// A null hCtl makes the search start at the first child, so this gives the first visible, enabled
// WS_TABSTOP child in creation order, or null when there is none.
HWND FirstTabStop(HWND dialog)
{
    return GetNextDlgTabItem(dialog, nullptr, FALSE);
}

// The lock is taken only to record lastFocus, after SetFocus and EM_SETSEL have been sent without
// it. A null control does nothing.
void FocusControl(HWND dialog, HWND control)
{
    if (!control) {
        return;
    }
    SetFocus(control);
    // An edit control reached by the keyboard has its text selected.
    if (DlgCode(control, nullptr) & DLGC_HASSETSEL) {
        SendMessageW(control, EM_SETSEL, 0, -1);
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    if (DialogState* state = StateOf(wm, dialog)) {
        state->lastFocus = control;
    }
}

// Acts like a click on the button: WM_COMMAND with BN_CLICKED goes to the dialog. A disabled
// button stops it, but when there is no control with that id the command is still sent, with
// lParam 0.
void ClickButton(HWND dialog, UINT id)
{
    HWND button = GetDlgItem(dialog, static_cast<int>(id));
    if (button && !IsWindowEnabled(button)) {
        return;
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

} // namespace

namespace User {

// True only for windows that DefDlgProcW gave DialogState at WM_NCCREATE.
bool IsDialogWindow(HWND hwnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return StateOf(wm, hwnd) != nullptr;
}

} // namespace User

HWND CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    DialogTemplate t;
    if (!ParseDialogTemplate(lpTemplate, &t)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A template without a font is measured as 8 points, which gives {6, 13}.
    SIZE units = DialogBaseUnits(t.hasFont ? t.pointSize : 8);
    RECT client = ToPixels(units, 0, 0, t.cx, t.cy);
    // These DS_ bits only instruct creation and are removed before the style reaches
    // CreateWindowExW; DS_MODALFRAME and DS_CONTROL are turned into window styles just below.
    DWORD style = t.style & ~(DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME | DS_CENTER | DS_3DLOOK | DS_CONTROL |
                              DS_ABSALIGN | DS_SYSMODAL | DS_SETFOREGROUND | DS_NOIDLEMSG | DS_LOCALEDIT |
                              DS_NOFAILCREATE | DS_CENTERMOUSE | DS_CONTEXTHELP);
    DWORD exStyle = t.exStyle;
    if (t.style & DS_MODALFRAME) {
        exStyle |= WS_EX_DLGMODALFRAME;
    }
    if (t.style & DS_CONTROL) {
        style = (style & ~(WS_CAPTION | WS_SYSMENU | WS_POPUP)) | WS_CHILD;
        exStyle |= WS_EX_CONTROLPARENT;
    }
    bool child = (style & WS_CHILD) != 0;
    RECT frame = client;
    // The menu flag is set when the template names a menu, either by ordinal or by non-empty text.
    // AdjustWindowRectEx turns the client size into the outer window size.
    AdjustWindowRectEx(&frame, style, !t.menu.isOrdinal && t.menu.text.empty() ? FALSE : TRUE, exStyle);
    // The position counts from the owner's client area (the screen with DS_ABSALIGN).
    POINT origin{Scale(t.x, units.cx, 4), Scale(t.y, units.cy, 8)};
    if (hWndParent && !(t.style & DS_ABSALIGN)) {
        POINT base{0, 0};
        // A child's position is already relative to its parent's client area, so only a popup is
        // moved into screen coordinates.
        if (!child) {
            ClientToScreen(hWndParent, &base);
        }
        origin.x += base.x;
        origin.y += base.y;
    }
    LONG width = frame.right - frame.left;
    LONG height = frame.bottom - frame.top;
    // Centering replaces the template position. Example: a work area from 0 to 1920 and a width of
    // 400 give left 760.
    if ((t.style & DS_CENTER) && !child) {
        RECT area;
        if (hWndParent) {
            GetWindowRect(GetAncestor(hWndParent, GA_ROOT), &area);
        } else {
            area = Manager().monitors.front().work;
        }
        origin = {area.left + (area.right - area.left - width) / 2,
                  area.top + (area.bottom - area.top - height) / 2};
    }
    // An ordinal or empty class falls back to the dialog class "#32770".
    std::u16string cls = t.cls.isOrdinal || t.cls.text.empty() ? std::u16string(u"#32770") : t.cls.text;
    pendingProc = lpDialogFunc;
    pendingUnits = units;
    // WS_VISIBLE is removed so that the dialog stays hidden while its controls are built and
    // WM_INITDIALOG runs.
    HWND dialog = CreateWindowExW(exStyle, reinterpret_cast<LPCWSTR>(cls.c_str()),
                                  reinterpret_cast<LPCWSTR>(t.title.c_str()), style & ~WS_VISIBLE, origin.x,
                                  origin.y, width, height, hWndParent, nullptr, hInstance, nullptr);
    // Cleared so that a later window created directly with the dialog class gets no procedure.
    pendingProc = nullptr;
    if (!dialog) {
        return nullptr;
    }
    HFONT font = nullptr;
    // Example: 8 points gives (768 + 36) / 72 = 11, so the height is -11; 9 points gives 12. A
    // weight of 0 becomes 400. The font is recorded in the state before WM_SETFONT is sent.
    if (t.hasFont) {
        // The font's height in pixels at 96 DPI, negative for a character height.
        font =
            CreateFontW(-static_cast<int>((t.pointSize * 96 + 36) / 72), 0, 0, 0, t.weight ? t.weight : 400,
                        t.italic, 0, 0, 1, 0, 0, 0, 0, reinterpret_cast<LPCWSTR>(t.face.c_str()));
        {
            Sim::WindowManager& wm = Manager();
            Lock lock(wm.lock);
            if (DialogState* state = StateOf(wm, dialog)) {
                state->font = font;
            }
        }
        SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    // Controls are created in template order, so child order, and with it tab and group order,
    // follows the template.
    for (const DialogItem& item : t.items) {
        // An ordinal outside 0x0080 to 0x0085 gives an empty class name.
        std::u16string itemClass = item.cls.isOrdinal ? PredefinedClass(item.cls.ordinal) : item.cls.text;
        std::u16string title;
        if (item.title.isOrdinal) {
            // A resource named by number (a static's icon or bitmap): 0xFFFF then the id.
            title.push_back(static_cast<char16_t>(0xFFFF));
            title.push_back(static_cast<char16_t>(item.title.ordinal));
        } else {
            title = item.title.text;
        }
        RECT r = ToPixels(units, item.x, item.y, item.cx, item.cy);
        // WS_CHILD is forced and the item id travels as the HMENU. The creation data pointer is
        // null when the item has none.
        HWND control = CreateWindowExW(
            item.exStyle | WS_EX_NOPARENTNOTIFY, reinterpret_cast<LPCWSTR>(itemClass.c_str()),
            reinterpret_cast<LPCWSTR>(title.c_str()), item.style | WS_CHILD, r.left, r.top, r.right - r.left,
            r.bottom - r.top, dialog, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(item.id)), hInstance,
            item.creationData.empty() ? nullptr : const_cast<uint8_t*>(item.creationData.data()));
        // With DS_NOFAILCREATE a control that fails is skipped; otherwise the half-built dialog is
        // destroyed and creation fails.
        if (!control) {
            if (t.style & DS_NOFAILCREATE) {
                continue;
            }
            DestroyWindow(dialog);
            return nullptr;
        }
        if (font) {
            SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        }
        // A default push button becomes the dialog's default id.
        if ((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && Sim::UpperCase(itemClass) == u"BUTTON") {
            Sim::WindowManager& wm = Manager();
            Lock lock(wm.lock);
            if (DialogState* state = StateOf(wm, dialog)) {
                state->defId = item.id;
            }
        }
    }
    HWND first = FirstTabStop(dialog);
    // Focus goes to the first tab stop only when WM_INITDIALOG returns nonzero and there is a tab
    // stop.
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), dwInitParam) && first) {
        FocusControl(dialog, first);
    }
    // The procedure may have destroyed the dialog during WM_INITDIALOG, so each step after it
    // checks IsWindow.
    if (IsWindow(dialog) && (t.style & WS_VISIBLE)) {
        ShowWindow(dialog, SW_SHOWNORMAL);
        UpdateWindow(dialog);
    }
    return IsWindow(dialog) ? dialog : nullptr;
}

INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    // The owner that gets disabled is the root ancestor of the parent, not necessarily hWndParent
    // itself.
    HWND owner = hWndParent ? GetAncestor(hWndParent, GA_ROOT) : nullptr;
    HWND dialog =
        CreateDialogIndirectParamW(hInstance, hDialogTemplate, hWndParent, lpDialogFunc, dwInitParam);
    if (!dialog) {
        // -1 reports that creation failed.
        return -1;
    }
    // Only an owner that was enabled here is disabled, and only such an owner is enabled again
    // afterwards.
    bool ownerDisabled = owner && IsWindowEnabled(owner);
    if (ownerDisabled) {
        EnableWindow(owner, FALSE);
    }
    Sim::WindowManager& wm = Manager();
    // True when EndDialog has run or the window has lost its state, such as when it was destroyed.
    auto ended = [&] {
        Lock lock(wm.lock);
        DialogState* state = StateOf(wm, dialog);
        return !state || state->ended;
    };
    // A modal dialog is shown even if its template lacks WS_VISIBLE, unless it ended during
    // WM_INITDIALOG.
    if (!ended() && !IsWindowVisible(dialog)) {
        ShowWindow(dialog, SW_SHOWNORMAL);
        UpdateWindow(dialog);
    }
    bool quit = false;
    while (!ended()) {
        MSG msg;
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            // WM_QUIT ends the dialog and goes back to the outer loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            quit = true;
            break;
        }
        // IsDialogMessageW dispatches every message for the dialog or its children itself; only
        // messages for other windows reach the lines below.
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // When the state is gone, the result is 0 after WM_QUIT and -1 otherwise.
    INT_PTR result = quit ? 0 : -1;
    {
        Lock lock(wm.lock);
        if (DialogState* state = StateOf(wm, dialog)) {
            result = state->result;
        }
    }
    // The owner is enabled before the dialog goes, so activation returns to it.
    if (ownerDisabled && IsWindow(owner)) {
        EnableWindow(owner, TRUE);
    }
    if (IsWindow(dialog)) {
        // EndDialog only hides the dialog; it is destroyed here, after its owner is enabled again.
        DestroyWindow(dialog);
    }
    return result;
}

BOOL EndDialog(HWND hDlg, INT_PTR nResult)
{
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        DialogState* state = StateOf(wm, hDlg);
        if (!state) {
            // Fails for any window that is not a dialog.
            return Fail(1400);
        }
        state->ended = true;
        state->result = nResult;
    }
    // The dialog is hidden at once and destroyed when its modal loop ends.
    ShowWindow(hDlg, SW_HIDE);
    // Wakes GetMessageW in the modal loop so that it checks ended again.
    PostMessageW(hDlg, WM_NULL, 0, 0);
    return TRUE;
}

// Each message first goes to the procedure stored in DWLP_DLGPROC. A nonzero answer means it
// handled the message; otherwise the default handling below runs.
LRESULT DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (Msg == WM_NCCREATE) {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hDlg);
        // The state is attached once. pendingProc is copied into the DWLP_DLGPROC slot only when
        // the window has enough extra bytes to hold it.
        if (window && !window->control) {
            auto state = std::make_unique<DialogState>();
            state->baseUnits = pendingUnits;
            window->control = std::move(state);
            if (window->extra.size() >= DWLP_DLGPROC + sizeof(LONG_PTR)) {
                auto proc = reinterpret_cast<LONG_PTR>(pendingProc);
                std::memcpy(window->extra.data() + DWLP_DLGPROC, &proc, sizeof(proc));
            }
        }
    }
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hDlg, DWLP_DLGPROC));
    if (proc) {
        // Reset before each call, so a procedure that handles a message without setting a result
        // returns 0.
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 0);
        INT_PTR handled = proc(hDlg, Msg, wParam, lParam);
        if (handled) {
            switch (Msg) {
            case WM_CTLCOLORMSGBOX:
            case WM_CTLCOLOREDIT:
            case WM_CTLCOLORLISTBOX:
            case WM_CTLCOLORBTN:
            case WM_CTLCOLORDLG:
            case WM_CTLCOLORSCROLLBAR:
            case WM_CTLCOLORSTATIC:
            case WM_INITDIALOG:
                // For these messages the procedure's own return value is the result; for the rest
                // it is DWLP_MSGRESULT, or 0 if the procedure destroyed the window.
                return handled;
            default:
                return IsWindow(hDlg) ? GetWindowLongPtrW(hDlg, DWLP_MSGRESULT) : 0;
            }
        }
        if (Msg == WM_INITDIALOG) {
            // A procedure that leaves WM_INITDIALOG unhandled gets 0, so no focus is set; a dialog
            // with no procedure gets TRUE and the first tab stop takes focus.
            return 0;
        }
    } else if (Msg == WM_INITDIALOG) {
        return TRUE;
    }
    Sim::WindowManager& wm = Manager();
    switch (Msg) {
    case WM_CLOSE:
        // Closing a dialog is its Cancel button (DefDlgProc's page).
        PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
        return 0;
    case WM_ERASEBKGND: {
        auto dc = reinterpret_cast<HDC>(wParam);
        auto brush = reinterpret_cast<HBRUSH>(
            SendMessageW(hDlg, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(hDlg)));
        // When the answer to WM_CTLCOLORDLG is 0, the button face brush is used. The return of 1
        // marks the background as erased.
        if (!brush) {
            brush = GetSysColorBrush(COLOR_BTNFACE);
        }
        RECT client;
        GetClientRect(hDlg, &client);
        FillRect(dc, &client, brush);
        return 1;
    }
    case WM_SETFONT: {
        Lock lock(wm.lock);
        if (DialogState* state = StateOf(wm, hDlg)) {
            state->font = reinterpret_cast<HFONT>(wParam);
        }
        return 0;
    }
    case WM_GETFONT: {
        Lock lock(wm.lock);
        DialogState* state = StateOf(wm, hDlg);
        return state ? reinterpret_cast<LRESULT>(state->font) : 0;
    }
    case DM_GETDEFID: {
        Lock lock(wm.lock);
        DialogState* state = StateOf(wm, hDlg);
        // The high word always reports DC_HASDEFID, so IsDialogMessageW's IDOK fallback is used
        // only when this is not a dialog.
        return state ? MAKELONG(state->defId, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: {
        UINT old = IDOK;
        {
            Lock lock(wm.lock);
            DialogState* state = StateOf(wm, hDlg);
            if (!state) {
                return FALSE;
            }
            old = state->defId;
            state->defId = static_cast<UINT>(wParam);
        }
        // The buttons are restyled after the lock is released. The old button loses its default
        // look only if it reports DLGC_DEFPUSHBUTTON, and the new one gains it only if it reports
        // DLGC_UNDEFPUSHBUTTON.
        HWND previous = GetDlgItem(hDlg, static_cast<int>(old));
        if (previous && (DlgCode(previous, nullptr) & DLGC_DEFPUSHBUTTON)) {
            SendMessageW(previous, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        }
        HWND next = GetDlgItem(hDlg, static_cast<int>(wParam));
        if (next && (DlgCode(next, nullptr) & DLGC_UNDEFPUSHBUTTON)) {
            SendMessageW(next, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        }
        return TRUE;
    }
    case WM_NEXTDLGCTL: {
        // A nonzero LOWORD(lParam) means wParam is the control to focus; otherwise a nonzero
        // wParam moves to the previous tab stop.
        HWND target = LOWORD(lParam) ? reinterpret_cast<HWND>(wParam)
                                     : GetNextDlgTabItem(hDlg, GetFocus(), wParam ? TRUE : FALSE);
        FocusControl(hDlg, target);
        return 0;
    }
    case WM_SETFOCUS:
    case WM_ACTIVATE: {
        if (Msg == WM_ACTIVATE && LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            Lock lock(wm.lock);
            if (DialogState* state = StateOf(wm, hDlg); state && focus) {
                state->lastFocus = focus;
            }
            return 0;
        }
        HWND target = nullptr;
        {
            Lock lock(wm.lock);
            DialogState* state = StateOf(wm, hDlg);
            // A remembered control that no longer exists is ignored, so focus falls back to the
            // first tab stop and, on activation with none, to the dialog itself.
            target = state && state->lastFocus && wm.Find(state->lastFocus) ? state->lastFocus : nullptr;
        }
        if (!target) {
            target = FirstTabStop(hDlg);
        }
        if (target) {
            FocusControl(hDlg, target);
        } else if (Msg == WM_ACTIVATE) {
            SetFocus(hDlg);
        }
        return 0;
    }
    default:
        return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}

namespace Sim {

LRESULT CALLBACK DialogClassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    return DefDlgProcW(hwnd, msg, wParam, lParam);
}

} // namespace Sim

// Each coordinate is scaled on its own with the dialog's stored units. Example with {6, 13}: {0,
// 0, 4, 8} becomes {0, 0, 6, 13}.
BOOL MapDialogRect(HWND hDlg, LPRECT lpRect)
{
    if (!lpRect) {
        return FALSE;
    }
    SIZE units{6, 13};
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        DialogState* state = StateOf(wm, hDlg);
        if (!state) {
            return Fail(1400);
        }
        units = state->baseUnits;
    }
    lpRect->left = Scale(lpRect->left, units.cx, 4);
    lpRect->right = Scale(lpRect->right, units.cx, 4);
    lpRect->top = Scale(lpRect->top, units.cy, 8);
    lpRect->bottom = Scale(lpRect->bottom, units.cy, 8);
    return TRUE;
}

// The same fixed figures that DialogBaseUnits gives for 8 points.
LONG GetDialogBaseUnits()
{
    // The system font's units (8-point MS Shell Dlg at 96 DPI, as the dialogs use).
    return MAKELONG(6, 13);
}

// ---- Keyboard navigation ---------------------------------------------------------------------

HWND GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* dialog = wm.Require(hDlg, "GetNextDlgTabItem");
    if (!dialog || dialog->children.empty()) {
        return nullptr;
    }
    // The dialog's direct children in creation order, reversed to search backwards.
    std::vector<HWND> list = dialog->children;
    if (bPrevious) {
        std::reverse(list.begin(), list.end());
    }
    auto start = std::find(list.begin(), list.end(), hCtl);
    size_t n = list.size();
    // The search starts just after hCtl, or at the first child when hCtl is null or not a child,
    // and wraps around. Example: with children A, B and C and hCtl C, it tries A, then B, then C
    // itself; with no match it returns hCtl.
    size_t first = start == list.end() ? 0 : static_cast<size_t>(start - list.begin()) + 1;
    for (size_t k = 0; k < n; ++k) {
        HWND candidate = list[(first + k) % n];
        Sim::Window* window = wm.Find(candidate);
        if (window && (window->style & WS_TABSTOP) && Usable(wm, candidate)) {
            return candidate;
        }
    }
    return hCtl;
}

HWND GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* dialog = wm.Require(hDlg, "GetNextDlgGroupItem");
    if (!dialog) {
        return nullptr;
    }
    // Returns null when hCtl is not a direct child.
    const std::vector<HWND>& list = dialog->children;
    auto at = std::find(list.begin(), list.end(), hCtl);
    if (at == list.end()) {
        return nullptr;
    }
    // The group runs from the last WS_GROUP control at or before hCtl to the next one.
    size_t index = static_cast<size_t>(at - list.begin());
    // The first child is always a group start, whether or not it has WS_GROUP.
    size_t begin = index;
    while (begin > 0) {
        Sim::Window* w = wm.Find(list[begin]);
        if (w && (w->style & WS_GROUP)) {
            break;
        }
        --begin;
    }
    size_t end = index + 1;
    while (end < list.size()) {
        Sim::Window* w = wm.Find(list[end]);
        if (w && (w->style & WS_GROUP)) {
            break;
        }
        ++end;
    }
    // Example: children R1 (WS_GROUP), R2, R3, E (WS_GROUP) and hCtl R2 give a group from 0 to 3
    // of size 3. Forward picks R3, backward picks R1, and forward from R3 wraps to R1. Candidates
    // need only be visible and enabled, not WS_TABSTOP.
    size_t size = end - begin;
    for (size_t k = 1; k < size; ++k) {
        size_t offset = bPrevious ? (index - begin + size - k) % size : (index - begin + k) % size;
        HWND candidate = list[begin + offset];
        if (Usable(wm, candidate)) {
            return candidate;
        }
    }
    return hCtl;
}

BOOL IsDialogMessageW(HWND hDlg, LPMSG lpMsg)
{
    if (!lpMsg || !hDlg || !IsWindow(hDlg)) {
        return FALSE;
    }
    // Only messages for the dialog or one of its descendants are taken.
    if (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd)) {
        return FALSE;
    }
    if (lpMsg->message == WM_KEYDOWN) {
        UINT code = DlgCode(lpMsg->hwnd, lpMsg);
        bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
        switch (lpMsg->wParam) {
        case VK_TAB:
            // Each key is handled here unless WM_GETDLGCODE from the target control asks for that
            // key or for all messages.
            if (!(code & (DLGC_WANTTAB | DLGC_WANTMESSAGE))) {
                FocusControl(hDlg, GetNextDlgTabItem(hDlg, GetFocus(), shift));
                return TRUE;
            }
            break;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
            if (!(code & (DLGC_WANTARROWS | DLGC_WANTMESSAGE))) {
                bool previous = lpMsg->wParam == VK_LEFT || lpMsg->wParam == VK_UP;
                HWND next = GetNextDlgGroupItem(hDlg, GetFocus(), previous);
                // Nothing moves when the group has no other usable control, but the key is still
                // consumed.
                if (next && next != GetFocus()) {
                    FocusControl(hDlg, next);
                    // An automatic radio button reached by the arrows is checked.
                    if (DlgCode(next, nullptr) & DLGC_RADIOBUTTON) {
                        SendMessageW(next, BM_CLICK, 0, 0);
                    }
                }
                return TRUE;
            }
            break;
        case VK_RETURN:
            if (!(code & DLGC_WANTMESSAGE)) {
                HWND focus = GetFocus();
                UINT focusCode = focus ? DlgCode(focus, nullptr) : 0;
                // Enter on a push button clicks that button; otherwise it clicks the default id,
                // or IDOK when DM_GETDEFID does not report one.
                if (focus && (focusCode & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
                    ClickButton(hDlg, static_cast<UINT>(GetDlgCtrlID(focus)));
                } else {
                    LRESULT def = SendMessageW(hDlg, DM_GETDEFID, 0, 0);
                    ClickButton(hDlg, HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK);
                }
                return TRUE;
            }
            break;
        case VK_ESCAPE:
            if (!(code & DLGC_WANTMESSAGE)) {
                SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
                return TRUE;
            }
            break;
        default:
            break;
        }
    }
    // Every other message for the dialog is translated and dispatched here and TRUE is returned,
    // so the caller must not dispatch it again.
    TranslateMessage(lpMsg);
    DispatchMessageW(lpMsg);
    return TRUE;
}

// ---- Dialog item helpers -----------------------------------------------------------------------

BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SetWindowTextW(item, lpString) : FALSE;
}

UINT GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    if (!item) {
        // A missing item still leaves an empty string in a buffer that has room.
        if (lpString && cchMax > 0) {
            lpString[0] = 0;
        }
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(item, lpString, cchMax));
}

BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned)
{
    // With bSigned the value is printed as a signed number, so 0xFFFFFFFF becomes "-1".
    std::string digits = bSigned ? std::to_string(static_cast<int>(uValue)) : std::to_string(uValue);
    std::u16string text(digits.begin(), digits.end());
    return SetDlgItemTextW(hDlg, nIDDlgItem, reinterpret_cast<LPCWSTR>(text.c_str()));
}

UINT GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned)
{
    // Text beyond 63 characters is cut off before it is parsed.
    WCHAR buffer[64];
    GetDlgItemTextW(hDlg, nIDDlgItem, buffer, 64);
    std::u16string text = Sim::FromWide(buffer);
    size_t i = 0;
    while (i < text.size() && text[i] == u' ') {
        ++i;
    }
    // A minus sign is accepted only when bSigned is set; without it, "-1" has no digits and fails.
    bool negative = bSigned && i < text.size() && text[i] == u'-';
    i += negative ? 1 : 0;
    int64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
        value = value * 10 + (text[i] - u'0');
        // A run of digits that passes 0xFFFFFFFF fails, because digits is reset to 0.
        if (value > 0xFFFFFFFFLL) {
            digits = 0;
            break;
        }
    }
    while (i < text.size() && text[i] == u' ') {
        ++i;
    }
    // Only spaces may surround the number. A signed value may reach 2147483647, or 2147483648 when
    // negative. Example: " -42 " signed gives 42 with negative set and returns (UINT)-42.
    bool ok = digits > 0 && i == text.size() && (!bSigned || value <= 0x7FFFFFFFLL + (negative ? 1 : 0));
    if (lpTranslated) {
        *lpTranslated = ok;
    }
    if (!ok) {
        return 0;
    }
    return static_cast<UINT>(negative ? -value : value);
}

BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck)
{
    HWND item = GetDlgItem(hDlg, nIDButton);
    if (!item) {
        return FALSE;
    }
    SendMessageW(item, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton)
{
    HWND item = GetDlgItem(hDlg, nIDButton);
    return item ? static_cast<UINT>(SendMessageW(item, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton)
{
    // Each id from first to last inclusive is set, and ids without a control are skipped. A range
    // with first above last changes nothing, and TRUE is returned either way.
    for (int id = nIDFirstButton; id <= nIDLastButton; ++id) {
        HWND item = GetDlgItem(hDlg, id);
        if (item) {
            SendMessageW(item, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
        }
    }
    return TRUE;
}

LRESULT SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SendMessageW(item, Msg, wParam, lParam) : 0;
}
