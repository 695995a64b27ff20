// The view: creates the stage, restores the frame's placement with the panel's size, and keeps
// its client area and the frame fitted to the stage's preferred size.
#include "DrvProp3/DrvPropView.h"

#include "DrvProp3/Profile.h"
#include "DrvProp3/Stage.h"

#include <algorithm>
#include <cstring>
#include <limits>

IMPLEMENT_DYNCREATE(CDrvPropDoc, CDocument)

IMPLEMENT_DYNCREATE(CDrvPropView, CView)
BEGIN_MESSAGE_MAP(CDrvPropView, CView)
ON_WM_SIZE()
ON_WM_DESTROY()
END_MESSAGE_MAP()

SIZE CDrvPropView::StageSize()
{
    if (stage == nullptr) {
        return SIZE{400, 200};
    }
    return stage->PreferredSize();
}

namespace {
constexpr UINT kKeepPlace = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
}

void CDrvPropView::FitToStage()
{
    SIZE want = StageSize();
    RECT client = {0, 0, 0, 0};
    GetClientRect(&client);
    if (client.right - client.left == want.cx && client.bottom - client.top == want.cy) {
        return;
    }
    RECT window = {0, 0, 0, 0};
    GetWindowRect(&window);
    int borderX = (window.right - window.left) - (client.right - client.left);
    int borderY = (window.bottom - window.top) - (client.bottom - client.top);
    SetWindowPos(nullptr, 0, 0, want.cx + borderX, want.cy + borderY, kKeepPlace);
    CFrameWnd* frame = GetParentFrame();
    if (frame != nullptr) {
        frame->SetWindowPos(nullptr, 0, 0, want.cx + frameExtraWidth, want.cy + frameExtraHeight, kKeepPlace);
    }
}

void CDrvPropView::OnInitialUpdate()
{
    CView::OnInitialUpdate();
    if (stage == nullptr) {
        // The view keeps the pointer while the stage is made: the stage fits the view as it
        // starts, and the sizes that come of it are measured with the stage in place.
        stage = static_cast<CStage*>(RUNTIME_CLASS(CStage)->CreateObject());
        if (stage == nullptr) {
            return;
        }
        if (!stage->CreateStage(this)) {
            delete stage;
            stage = nullptr;
            return;
        }
    }
    RestorePlacement();
}

void CDrvPropView::RestorePlacement()
{
    SIZE want = StageSize();
    RECT window = {0, 0, 0, 0}, client = {0, 0, 0, 0};
    GetWindowRect(&window);
    GetClientRect(&client);
    SetWindowPos(nullptr, 0, 0, want.cx + (window.right - window.left) - client.right,
                 want.cy + (window.bottom - window.top) - client.bottom, kKeepPlace);
    int w = want.cx + frameExtraWidth;
    int h = want.cy + frameExtraHeight;
    CFrameWnd* frame = GetParentFrame();
    if (frame == nullptr) {
        return;
    }
    BYTE* data = nullptr;
    UINT bytes = 0;
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->GetProfileBinary(L"", kProfilePlacement, &data, &bytes) &&
        bytes == sizeof(WINDOWPLACEMENT)) {
        WINDOWPLACEMENT placement;
        std::memcpy(&placement, data, sizeof placement);
        placement.length = sizeof placement;
        placement.flags = 0;
        placement.showCmd = SW_SHOWNORMAL;
        // A damaged value may put an edge near the end of the int range: the rectangle then ends
        // there instead, and the system brings a window that lies off every screen back.
        RECT& normal = placement.rcNormalPosition;
        normal.left = std::min<LONG>(normal.left, std::numeric_limits<LONG>::max() - w);
        normal.top = std::min<LONG>(normal.top, std::numeric_limits<LONG>::max() - h);
        normal.right = normal.left + w;
        normal.bottom = normal.top + h;
        frame->SetWindowPlacement(&placement);
    } else {
        frame->SetWindowPos(nullptr, 0, 0, w, h, kKeepPlace);
    }
    delete[] data;
}

void CDrvPropView::OnSize(UINT type, int cx, int cy)
{
    CView::OnSize(type, cx, cy);
    if (type != SIZE_RESTORED || stage == nullptr) {
        return;
    }
    if (frameExtraWidth == 0 || frameExtraHeight == 0) {
        CFrameWnd* frame = GetParentFrame();
        if (frame != nullptr) {
            RECT frameRect = {0, 0, 0, 0};
            frame->GetWindowRect(&frameRect);
            frameExtraWidth = (frameRect.right - frameRect.left) - cx;
            frameExtraHeight = (frameRect.bottom - frameRect.top) - cy;
        }
    }
    SIZE want = StageSize();
    if (cx == want.cx && cy == want.cy) {
        if (stage->GetSafeHwnd() != nullptr) {
            stage->Resize(cx, cy);
        }
    } else {
        FitToStage();
    }
}

BOOL CDrvPropView::OnCmdMsg(UINT id, int nCode, void* extra, AFX_CMDHANDLERINFO* info)
{
    if (stage != nullptr && stage->GetSafeHwnd() != nullptr && stage->OnCmdMsg(id, nCode, extra, info)) {
        return TRUE;
    }
    return CView::OnCmdMsg(id, nCode, extra, info);
}

void CDrvPropView::OnDestroy()
{
    if (stage != nullptr) {
        if (stage->GetSafeHwnd() != nullptr) {
            stage->Destroy();
        }
        delete stage;
        stage = nullptr;
    }
    CView::OnDestroy();
}
