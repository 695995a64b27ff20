// Value controls: a child window holding one integer position between two limits, shown as a
// frame of the knob filmstrip, changed with the arrow keys, a left-button drag and the wheel.
// Subclasses give the position its meaning through the hooks.
#pragma once

#include "DrvProp3/DisplayObjects.h"
#include "DrvProp3/WindowLayer.h"

class CDispCtrl : public CDisp
{
};

// The frame of a value control, drawn from an image set.
class CDispVr : public CDispCtrl
{
public:
    virtual int GetFrame() { return frame; }
    virtual int GetFirstFrame() { return firstFrame; }
    virtual int GetLastFrame() { return lastFrame; }
    virtual int GetTravel() { return travel; }
    virtual void Draw(HDC dc);
    // Invalidates the owner (with erasing) only when the frame changes.
    virtual void SetFrame(int f);

    CRsVr* imageSet = nullptr;
    int frame = 0;
    int firstFrame = 0;
    int lastFrame = 0;
    int travel = 0;
};

struct Placement
{
    int x;
    int y;
    int width;
    int height;
};

class CCtrlWnd : public CuView
{
    DECLARE_DYNAMIC(CCtrlWnd)
public:
    LPCWSTR GetWindowName() override { return L"CCtrlWnd"; }

    virtual BOOL CreateInRect(CWnd* parent, const RECT& rect, UINT id, BOOL visible);
    virtual void SetFrame(int frame) = 0;
    virtual int FrameOf(int p);
    virtual void OnCreated() = 0;
    virtual void OnDestroyed() = 0;
    virtual void OnValueChanged(UINT keys) = 0;
    virtual BOOL CanEdit() { return TRUE; }
    virtual void OnBeforeClick() {}
    virtual void OnDragStarted() {}
    virtual void OnDragEnded() {}
    virtual void OnRightClick() {}
    virtual double UnitsPerPixel(UINT keys);
    virtual int DragMode() = 0;
    virtual void SetDisplayFrame(int frame);
    virtual void Draw(HDC dc);
    virtual void OnClickAt(POINT point) { (void)point; }
    virtual void OnWheel(int delta, UINT keys);
    virtual void OnMouseMoveHook(UINT keys, POINT point)
    {
        (void)keys;
        (void)point;
    }

    // The position held in the range between limitA and limitB, whichever is smaller.
    int Clamp(int v) const;

    CDispVr* display = nullptr;
    BOOL dragging = FALSE;
    POINT anchorPoint = {0, 0};
    int anchorPos = 0;
    int position = 256;
    int limitA = 0;
    int limitB = 256;
    int steps = 256;
    UINT keyFlags = 0;
    BOOL horizontal = FALSE;
    Placement placement = {0, 0, 0, 0};

    void OnLButtonDown(UINT keys, CPoint point);
    void OnLButtonUp(UINT keys, CPoint point);
    void OnMouseMove(UINT keys, CPoint point);
    void OnPaint();
    void OnDestroy();
    void OnRButtonUp(UINT keys, CPoint point);
    void OnCaptureChanged(CWnd* window);
    void OnKeyDown(UINT key, UINT repeat, UINT flags);
    LRESULT OnPanelWheel(WPARAM wParam, LPARAM lParam);

protected:
    // A change made by the user: clamp and store, the change hook, then the frame.
    void ChangeByUser(int v, UINT keys);
    void EndDrag();

    DECLARE_MESSAGE_MAP()
};

// A value control drawn from an image set through its own CDispVr.
class CVrBmp : public CCtrlWnd
{
    DECLARE_DYNAMIC(CVrBmp)
public:
    CVrBmp() { display = &frameDisplay; }
    void SetFrame(int frame) override;
    virtual BOOL CreateAt(CWnd* parent, POINT point, CRsVr* imageSet, UINT id, BOOL visible);

    CDispVr frameDisplay;

    DECLARE_MESSAGE_MAP()
};

class CVrBmpH : public CVrBmp
{
    DECLARE_DYNAMIC(CVrBmpH)
public:
    CVrBmpH() { horizontal = TRUE; }

    DECLARE_MESSAGE_MAP()
};
