// The main frame's creation, always-on-top, placement saving and wheel forwarding.
#include "DrvProp3/MainFrame.h"

#include "DrvProp3/DrvPropView.h"
#include "DrvProp3/PanelMessages.h"
#include "DrvProp3/Profile.h"
#include "DrvProp3/Stage.h"
#include "DrvProp3/resource.h"

IMPLEMENT_DYNCREATE(CMainFrame, CFrameWnd)
BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
ON_WM_CREATE()
ON_COMMAND(ID_ALWAYS_ON_TOP, OnAlwaysOnTop)
ON_UPDATE_COMMAND_UI(ID_ALWAYS_ON_TOP, OnUpdateAlwaysOnTop)
ON_MESSAGE(WM_SAVE_PLACEMENT, OnSavePlacement)
END_MESSAGE_MAP()

BOOL CMainFrame::PreCreateWindow(CREATESTRUCTW& cs)
{
    if (!CFrameWnd::PreCreateWindow(cs)) {
        return FALSE;
    }
    // The window is placed 632 px from the right and 527 px from the bottom of the screen: on 1920
    // x 1080 it opens at (1288, 553) with a size of 600 x 463.
    HDC screen = ::CreateICW(L"DISPLAY", nullptr, nullptr, nullptr);
    int width = ::GetDeviceCaps(screen, HORZRES);
    int height = ::GetDeviceCaps(screen, VERTRES);
    ::DeleteDC(screen);
    cs.x = width - 632;
    cs.y = height - 527;
    cs.cx = 600;
    cs.cy = 463;
    // Fixed size, no maximise box, and the title is the application's name alone.
    cs.style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX | FWS_ADDTOTITLE);
    return TRUE;
}

int CMainFrame::OnCreate(LPCREATESTRUCTW cs)
{
    // The stage sets the menu that fits its panel.
    HMENU templateMenu = ::GetMenu(m_hWnd);
    // The template menu is removed and its handle freed, so the frame has no menu until one is set
    // again.
    if (templateMenu != nullptr) {
        ::SetMenu(m_hWnd, nullptr);
        ::DestroyMenu(templateMenu);
    }
    if (CFrameWnd::OnCreate(cs) == -1) {
        return -1;
    }
    CWinApp* app = AfxGetApp();
    // The setting is read from the profile's root section; SetTopMost writes it straight back.
    SetTopMost(app != nullptr && app->GetProfileInt(L"", kProfileAlwaysTop, 0) != 0);
    if (app != nullptr && app->m_pszAppName != nullptr) {
        SetWindowText(app->m_pszAppName);
    }
    return 0;
}

void CMainFrame::SetTopMost(BOOL on)
{
    // topMost is kept as 0 or 1, so the negation in OnAlwaysOnTop toggles it and the profile
    // always stores 0 or 1.
    topMost = on ? 1 : 0;
    ::SetWindowPos(m_hWnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    if (CWinApp* app = AfxGetApp()) {
        app->WriteProfileInt(L"", kProfileAlwaysTop, topMost);
    }
}

void CMainFrame::OnAlwaysOnTop()
{
    SetTopMost(!topMost);
}

void CMainFrame::OnUpdateAlwaysOnTop(CCmdUI* cmdUI)
{
    cmdUI->SetCheck(topMost ? 1 : 0);
}

BOOL CMainFrame::PreTranslateMessage(MSG* msg)
{
    // Wheel messages are posted to the panel instead of the window under the cursor; returning
    // TRUE stops normal dispatch, which happens only when view, stage and panel window all exist.
    if (msg->message == WM_MOUSEWHEEL) {
        auto* view = dynamic_cast<CDrvPropView*>(GetActiveView());
        if (view != nullptr && view->stage != nullptr && view->stage->panel != nullptr &&
            view->stage->panel->GetSafeHwnd() != nullptr) {
            view->stage->panel->PostMessage(WM_PANEL_WHEEL, msg->wParam, msg->lParam);
            return TRUE;
        }
    }
    return CFrameWnd::PreTranslateMessage(msg);
}

LRESULT CMainFrame::OnSavePlacement(WPARAM, LPARAM)
{
    WINDOWPLACEMENT placement = {};
    // length must be set before GetWindowPlacement is called; the whole structure is then saved as
    // binary data.
    placement.length = sizeof placement;
    if (GetWindowPlacement(&placement)) {
        if (CWinApp* app = AfxGetApp()) {
            app->WriteProfileBinary(L"", kProfilePlacement, reinterpret_cast<BYTE*>(&placement),
                                    sizeof placement);
        }
    }
    return 0;
}
