// The main frame: fixed size near the screen's bottom-right corner, always-on-top kept in the
// profile, its placement saved when the stage goes, and the mouse wheel sent to the panel.
#pragma once

#include <afxwin.h>
#include <afxext.h>

class CMainFrame : public CFrameWnd
{
    DECLARE_DYNCREATE(CMainFrame)
public:
    // Keeps the flag, makes the window topmost or not and writes "AlwaysTop" at once.
    void SetTopMost(BOOL on);

    BOOL PreCreateWindow(CREATESTRUCTW& cs) override;
    BOOL PreTranslateMessage(MSG* msg) override;

    LONG topMost = 0;

    int OnCreate(LPCREATESTRUCTW cs);
    void OnAlwaysOnTop();
    void OnUpdateAlwaysOnTop(CCmdUI* cmdUI);
    LRESULT OnSavePlacement(WPARAM wParam, LPARAM lParam);
    DECLARE_MESSAGE_MAP()
};
