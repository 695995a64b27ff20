// CDialog (modal and modeless, from a template of the program's resources, with the template's
// initial data and dialog data exchange), the control classes and AfxMessageBox.
#pragma once

#include "AfxWnd.h"

#include <commctrl.h>

class CDialog;

// The direction and dialog of one UpdateData pass.
class CDataExchange
{
public:
    CDataExchange(CDialog* dialog, BOOL save) : m_bSaveAndValidate(save), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;
    CDialog* m_pDlgWnd;
    // The item's window; null (and the pass failed) when the dialog has no such item.
    HWND PrepareCtrl(int id);
    BOOL m_bFailed = FALSE;
};

class CDialog : public CWnd
{
    DECLARE_DYNAMIC(CDialog)
public:
    CDialog() = default;
    explicit CDialog(UINT templateId, CWnd* parent = nullptr) : m_nIDHelp(templateId), m_pParentWnd(parent) {}

    // Runs the dialog modally; the EndDialog result, or -1 when the dialog could not be made.
    virtual INT_PTR DoModal();
    // Creates the dialog modeless; FALSE when it could not be made.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    // Ends the dialog with `result`; a modal run's loop ends once the current message is done.
    void EndDialog(int result);

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange*) {}
    // TRUE reads the controls into the members, FALSE writes the members to the controls.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    void GotoDlgCtrl(CWnd* control)
    {
        SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control->m_hWnd), TRUE);
    }

    UINT m_nIDHelp = 0;
    CWnd* m_pParentWnd = nullptr;

protected:
    DECLARE_MESSAGE_MAP()

private:
    // The modal run's loop: each message to PreTranslateMessage of its window and its parents,
    // then to the dialog manager, until EndDialog.
    INT_PTR RunModalLoop();
    BOOL modalRunning_ = FALSE;
    BOOL modalEnded_ = FALSE;
    INT_PTR modalResult_ = -1;
    friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
    // Adds the template's initial data (RT_DLGINIT) to its controls, as dialog creation does.
    BOOL ExecuteDlgInit();
};

INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

void DDX_Check(CDataExchange* dx, int id, int& value);
// value: the index of the checked button in the group that starts at `id`, or -1.
void DDX_Radio(CDataExchange* dx, int id, int& value);
// Subclasses item `id` by `control` on the first pass.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

class CStatic : public CWnd
{
public:
    HBITMAP SetBitmap(HBITMAP bitmap)
    {
        return reinterpret_cast<HBITMAP>(
            SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
    }
};

class CEdit : public CWnd
{
public:
    void SetReadOnly(BOOL on = TRUE) { SendMessage(EM_SETREADONLY, on); }
    void LimitText(int count = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(count)); }
    void SetSel(int start, int end) { SendMessage(EM_SETSEL, static_cast<WPARAM>(start), end); }
};

class CComboBox : public CWnd
{
public:
    int AddString(LPCWSTR text)
    {
        return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
    }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    int SetCurSel(int index)
    {
        return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index)));
    }
    DWORD_PTR GetItemData(int index) const
    {
        return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(index)));
    }
    int SetItemData(int index, DWORD_PTR data)
    {
        return static_cast<int>(
            SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
    }
    void GetLBText(int index, CString& text) const;
};

class CSpinButtonCtrl : public CWnd
{
public:
    void SetRange(short lower, short upper) { SendMessage(UDM_SETRANGE, 0, MAKELPARAM(upper, lower)); }
    int SetPos(int pos) { return static_cast<int>(SendMessage(UDM_SETPOS, 0, MAKELPARAM(pos, 0))); }
    int GetPos() const { return static_cast<int>(SendMessage(UDM_GETPOS)); }
};

class CSliderCtrl : public CWnd
{
public:
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE)
    {
        SendMessage(TBM_SETRANGE, redraw, MAKELPARAM(minimum, maximum));
    }
    int GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
    void SetPos(int pos) { SendMessage(TBM_SETPOS, TRUE, pos); }
    int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
    void ClearTics(BOOL redraw = FALSE) { SendMessage(TBM_CLEARTICS, redraw); }
    BOOL SetTic(int pos) { return static_cast<BOOL>(SendMessage(TBM_SETTIC, 0, pos)); }
};

// A message box owned by the main window (or the active one), titled with the application's name.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT textId, UINT type = MB_OK, UINT helpId = static_cast<UINT>(-1));
