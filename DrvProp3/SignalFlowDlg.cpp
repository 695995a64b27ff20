// The signal-flow window: created modeless under the desktop, placed at HWND_NOTOPMOST with
// SWP_SHOWWINDOW, its client area made the size of bitmap 246.
#include "DrvProp3/SignalFlowDlg.h"

BEGIN_MESSAGE_MAP(CDlgFloat, CDialog)
END_MESSAGE_MAP()

CDlgDiagram::~CDlgDiagram()
{
    if (m_hWnd != nullptr) {
        DestroyWindow();
    }
}

BOOL CDlgDiagram::Open()
{
    if (!Create(IDD, CWnd::FromHandle(::GetDesktopWindow()))) {
        if (m_hWnd != nullptr) {
            DestroyWindow();
        }
        return FALSE;
    }
    if (!Raise()) {
        DestroyWindow();
        return FALSE;
    }
    return TRUE;
}

BOOL CDlgDiagram::Raise()
{
    return ::SetWindowPos(m_hWnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
}

BOOL CDlgDiagram::OnInitDialog()
{
    CDlgFloat::OnInitDialog();
    RECT window = {};
    RECT client = {};
    ::GetWindowRect(m_hWnd, &window);
    ::GetClientRect(m_hWnd, &client);
    // The picture's size; a bitmap that does not load counts as 0 x 0.
    int width = 0;
    int height = 0;
    auto bitmap = static_cast<HBITMAP>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kBitmapId),
                                                    IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (bitmap != nullptr) {
        BITMAP info = {};
        if (::GetObjectW(bitmap, sizeof(info), &info) != 0) {
            width = info.bmWidth;
            height = info.bmHeight;
        }
        ::DeleteObject(bitmap);
    }
    int frameWidth = (window.right - window.left) - (client.right - client.left);
    int frameHeight = (window.bottom - window.top) - (client.bottom - client.top);
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, width + frameWidth, height + frameHeight,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return TRUE;
}
