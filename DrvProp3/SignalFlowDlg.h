// The signal-flow window: a modeless tool window (template 189) showing bitmap 246, sized to
// the picture, owned by no window so that it stays when the main window is hidden. The stage
// holds one and raises it when it is open already.
#pragma once

#include <afxwin.h>

// The base of the panel's floating (modeless) dialogs.
class CDlgFloat : public CDialog
{
public:
    explicit CDlgFloat(UINT templateId) : CDialog(templateId) {}

protected:
    DECLARE_MESSAGE_MAP()
};

class CDlgDiagram : public CDlgFloat
{
public:
    static constexpr UINT IDD = 189;
    static constexpr UINT kBitmapId = 246;

    CDlgDiagram() : CDlgFloat(IDD) {}
    ~CDlgDiagram() override;

    // Creates the window with the desktop as parent and shows it among the non-topmost windows;
    // FALSE, with no window left, when either step fails.
    BOOL Open();
    // Shows and raises the open window (the command given a second time).
    BOOL Raise();

    BOOL OnInitDialog() override;
    // OK, Cancel, Escape and the close box destroy the window: there is no modal loop to end.
    void OnOK() override { DestroyWindow(); }
    void OnCancel() override { DestroyWindow(); }
};
