// Images from the program's PNG resources: CBmpObj (a CImage with its cell size and resource id),
// the sprite sheets that divide an image into a grid of equal cells, the panel's image set
// with the 65-frame knob filmstrip, and the cell drawing with per-pixel alpha.
#pragma once

#include <afxwin.h>
#include <atlimage.h>

class CBmpObj : public CImage
{
public:
    // Fills the image from PNG resource id of module; stays empty on any failure.
    void LoadPng(HMODULE module, UINT id);

    SIZE cellSize = {0, 0};
    UINT resourceId = 0;
};

class CBmpClip : public CBmpObj
{
public:
    // Loads the image and divides it into columns x rows cells; false when nothing was loaded.
    bool LoadClip(UINT id, int clipColumns, int clipRows);
    // The top-left corner of cell (column, row).
    POINT CellOrigin(int column, int row) const;

    int columns = 0;
    int rows = 0;
};

class CBmpXClip : public CBmpClip
{
};
class CBmpYClip : public CBmpClip
{
};
class CRsClipX : public CBmpXClip
{
};
class CRsClip : public CBmpYClip
{
};

// The image-set base.
class CRsVr
{
public:
    virtual ~CRsVr() = default;
    virtual void DrawFrame(HDC dc, int frame) = 0;
    virtual SIZE GetCellSize() = 0;
    virtual SIZE CellSizeOfFirstClip() = 0;
    virtual RECT GetCellRect(int frame) = 0;
    virtual RECT CellRectOfFirstClip() = 0;

    int firstFrame = 0;
    int lastFrame = 0;
};

// The panel's image set: clip 0 the knob filmstrip (65 x 1), clip 1 the switches, clip 2 the
// COMP buttons, clip 3 the rate button, clip 4 the rate display, clip 5 the clock display.
class CRsVrRR : public CRsVr
{
public:
    bool LoadImages();
    void DrawFrame(HDC dc, int frame) override;
    SIZE GetCellSize() override { return CellSizeOfFirstClip(); }
    SIZE CellSizeOfFirstClip() override { return clip0.cellSize; }
    RECT GetCellRect(int frame) override
    {
        (void)frame;
        return CellRectOfFirstClip();
    }
    RECT CellRectOfFirstClip() override { return {0, 0, clip0.cellSize.cx, clip0.cellSize.cy}; }
    void DestroyAll();

    CRsClipX clip0;
    CRsClip clips[5]; // clips 1 to 5
    COLORREF editBackColor = RGB(0, 0, 0);
};

// The four meter clips of a panel.
struct MeterClips
{
    CBmpClip channel; // 280
    CBmpClip mix;     // 278
    CBmpClip gainRed; // 277
    CBmpClip lamp;    // 279
};
bool LoadMeterImages(MeterClips* clips);

// Draws one cell of image at (x, y) of dc. With alpha, the cell is blended with per-pixel alpha
// over a copy of the destination, then copied back; without, a plain BitBlt with rop.
void DrawImageCell(const CImage& image, HDC dc, int x, int y, int width, int height, int sourceX, int sourceY,
                   DWORD rop, bool alpha);

// The module the program's resources come from.
HMODULE PanelResourceModule();
