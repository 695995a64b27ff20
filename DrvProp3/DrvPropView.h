// The document (no data) and the view that hosts the stage and sizes the frame after it.
#pragma once

#include <afxwin.h>
#include <afxext.h>

class CStage;

class CDrvPropDoc : public CDocument
{
    DECLARE_DYNCREATE(CDrvPropDoc)
};

class CDrvPropView : public CView
{
    DECLARE_DYNCREATE(CDrvPropView)
public:
    // The stage's preferred size; (400, 200) without a stage.
    SIZE StageSize();
    // Makes the view's client area and the frame follow StageSize.
    void FitToStage();

    void OnInitialUpdate() override;
    // The stage first (which offers it to its panel), then the view's own maps.
    BOOL OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info) override;

    CStage* stage = nullptr;
    int frameExtraWidth = 0;
    int frameExtraHeight = 0;

    void OnSize(UINT type, int cx, int cy);
    void OnDestroy();
    DECLARE_MESSAGE_MAP()

private:
    void RestorePlacement();
};
