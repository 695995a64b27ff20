// CDialog: dialogs from templates of the program's resources, run through the framework's
// window procedure (the dialog manager's procedure becomes the default one), with the template's
// initial data, dialog data exchange and the standard buttons.
#include "AfxDialog.h"

#include <string>

// The control-class data of a dialog template (RT_DLGINIT): items of control id, message (in
// the 16-bit form) and byte count with narrow text, ended by a zero control id.
#define AFX_RT_DLGINIT     240
#define AFX_CB_ADDSTRING16 0x0403

namespace {
thread_local CDialog* dialogCreating = nullptr;
}

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT message, WPARAM, LPARAM)
{
    CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
    if (wnd == nullptr && dialogCreating != nullptr) {
        // The dialog's first message: route its messages through the framework from now on.
        CDialog* dialog = dialogCreating;
        dialogCreating = nullptr;
        if (!dialog->SubclassWindow(hwnd)) {
            return FALSE;
        }
        wnd = dialog;
    }
    if (message != WM_INITDIALOG || wnd == nullptr) {
        return FALSE;
    }
    CDialog* dialog = static_cast<CDialog*>(wnd);
    if (!dialog->ExecuteDlgInit()) {
        return FALSE;
    }
    return dialog->OnInitDialog();
}

INT_PTR CDialog::DoModal()
{
    HWND parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    if (parent == nullptr) {
        parent = ::GetActiveWindow();
    }
    HWND owner = parent ? ::GetAncestor(parent, GA_ROOT) : nullptr;
    // As the framework does: the dialog is made modeless and run by the framework's own loop,
    // which offers every message to the windows' PreTranslateMessage before the dialog manager.
    modalRunning_ = TRUE;
    modalEnded_ = FALSE;
    modalResult_ = -1;
    dialogCreating = this;
    HWND hwnd =
        ::CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_nIDHelp), parent, AfxDlgProc, 0);
    dialogCreating = nullptr;
    if (hwnd == nullptr || m_hWnd != hwnd) {
        modalRunning_ = FALSE;
        if (hwnd != nullptr) {
            ::DestroyWindow(hwnd);
        }
        return -1;
    }
    bool ownerDisabled = owner && ::IsWindowEnabled(owner);
    if (ownerDisabled) {
        ::EnableWindow(owner, FALSE);
    }
    if (!modalEnded_ && !::IsWindowVisible(hwnd)) {
        ::ShowWindow(hwnd, SW_SHOWNORMAL);
        ::UpdateWindow(hwnd);
    }
    INT_PTR result = RunModalLoop();
    modalRunning_ = FALSE;
    // The owner is enabled before the dialog goes, so activation returns to it.
    if (ownerDisabled && ::IsWindow(owner)) {
        ::EnableWindow(owner, TRUE);
    }
    if (m_hWnd != nullptr) {
        ::DestroyWindow(m_hWnd);
    }
    if (m_hWnd != nullptr) {
        UnsubclassWindow();
    }
    return result;
}

INT_PTR CDialog::RunModalLoop()
{
    while (!modalEnded_ && m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
        MSG msg;
        if (!::GetMessageW(&msg, nullptr, 0, 0)) {
            // WM_QUIT ends the dialog and goes back to the outer loop.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            return modalEnded_ ? modalResult_ : -1;
        }
        // From the message's window up to its top-level window, as the application's loop does.
        BOOL handled = FALSE;
        for (HWND h = msg.hwnd; h != nullptr && !handled; h = ::GetParent(h)) {
            CWnd* wnd = CWnd::FromHandlePermanent(h);
            handled = wnd != nullptr && wnd->PreTranslateMessage(&msg);
            if (!(::GetWindowLongW(h, GWL_STYLE) & WS_CHILD)) {
                break;
            }
        }
        if (!handled && (m_hWnd == nullptr || !::IsDialogMessageW(m_hWnd, &msg))) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return modalResult_;
}

void CDialog::EndDialog(int result)
{
    if (modalRunning_) {
        modalEnded_ = TRUE;
        modalResult_ = result;
    }
    ::EndDialog(m_hWnd, result);
}

BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    m_nIDHelp = templateId;
    m_pParentWnd = parent;
    dialogCreating = this;
    HWND hwnd = ::CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId),
                                     parent ? parent->m_hWnd : nullptr, AfxDlgProc, 0);
    dialogCreating = nullptr;
    return hwnd != nullptr && m_hWnd == hwnd;
}

BOOL CDialog::ExecuteDlgInit()
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HRSRC found = ::FindResourceW(instance, MAKEINTRESOURCEW(m_nIDHelp), MAKEINTRESOURCEW(AFX_RT_DLGINIT));
    if (found == nullptr) {
        return TRUE; // no initial data
    }
    const BYTE* p = static_cast<const BYTE*>(::LockResource(::LoadResource(instance, found)));
    const BYTE* end = p + ::SizeofResource(instance, found);
    while (p != nullptr && p + 2 <= end) {
        WORD control = static_cast<WORD>(p[0] | (p[1] << 8));
        if (control == 0) {
            return TRUE;
        }
        if (p + 8 > end) {
            return FALSE;
        }
        WORD message = static_cast<WORD>(p[2] | (p[3] << 8));
        DWORD length =
            static_cast<DWORD>(p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<DWORD>(p[7]) << 24));
        p += 8;
        if (length > static_cast<DWORD>(end - p)) {
            return FALSE; // a count past the resource: malformed data is refused, not read
        }
        // Combo-box items only: the panel's templates carry no other kind.
        if (message == AFX_CB_ADDSTRING16) {
            std::u16string text;
            for (DWORD i = 0; i < length && p[i] != 0; ++i) {
                text.push_back(static_cast<char16_t>(p[i])); // the item texts are ASCII
            }
            ::SendDlgItemMessageW(m_hWnd, control, CB_ADDSTRING, 0,
                                  reinterpret_cast<LPARAM>(reinterpret_cast<LPCWSTR>(text.c_str())));
        }
        p += length;
    }
    return TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE; // the dialog manager sets the focus
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE)) {
        return;
    }
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return !dx.m_bFailed;
}

HWND CDataExchange::PrepareCtrl(int id)
{
    HWND item = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    if (item == nullptr) {
        m_bFailed = TRUE;
    }
    return item;
}

void DDX_Check(CDataExchange* dx, int id, int& value)
{
    HWND item = dx->PrepareCtrl(id);
    if (item == nullptr) {
        return;
    }
    if (dx->m_bSaveAndValidate) {
        value = static_cast<int>(::SendMessageW(item, BM_GETCHECK, 0, 0));
    } else {
        ::SendMessageW(item, BM_SETCHECK, static_cast<WPARAM>(value), 0);
    }
}

void DDX_Radio(CDataExchange* dx, int id, int& value)
{
    HWND item = dx->PrepareCtrl(id);
    if (item == nullptr) {
        return;
    }
    if (dx->m_bSaveAndValidate) {
        value = -1;
    }
    // The group runs from the first button to the next item with WS_GROUP, radio buttons only.
    int index = 0;
    for (HWND b = item; b != nullptr; b = ::GetWindow(b, GW_HWNDNEXT)) {
        if (b != item && (::GetWindowLongW(b, GWL_STYLE) & WS_GROUP)) {
            break;
        }
        UINT type = static_cast<UINT>(::GetWindowLongW(b, GWL_STYLE)) & BS_TYPEMASK;
        if (::SendMessageW(b, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON || type == BS_RADIOBUTTON ||
            type == BS_AUTORADIOBUTTON) {
            if (dx->m_bSaveAndValidate) {
                if (::SendMessageW(b, BM_GETCHECK, 0, 0) == BST_CHECKED) {
                    value = index;
                }
            } else {
                ::SendMessageW(b, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
            }
            ++index;
        }
    }
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control)
{
    if (control.m_hWnd != nullptr) {
        return;
    }
    HWND item = dx->PrepareCtrl(id);
    if (item != nullptr && !control.SubclassWindow(item)) {
        dx->m_bFailed = TRUE;
    }
}

void CComboBox::GetLBText(int index, CString& text) const
{
    int length = static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(index)));
    if (length < 0) {
        text.Empty();
        return;
    }
    LPWSTR buffer = text.GetBuffer(length + 1);
    SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer));
    text.ReleaseBuffer(length);
}

int AfxMessageBox(LPCWSTR text, UINT type, UINT)
{
    HWND owner = ::GetActiveWindow();
    CString title;
    if (owner != nullptr) {
        HWND top = ::GetAncestor(owner, GA_ROOT);
        owner = top ? top : owner;
    }
    CWnd* main = owner ? CWnd::FromHandle(owner) : nullptr;
    if (main != nullptr) {
        main->GetWindowText(title);
    }
    return ::MessageBoxW(owner, text, title.IsEmpty() ? nullptr : static_cast<LPCWSTR>(title), type);
}

int AfxMessageBox(UINT textId, UINT type, UINT helpId)
{
    CString text;
    text.LoadString(textId);
    return AfxMessageBox(text, type, helpId);
}
