// PNG resources decoded by GDI+ into GDI bitmaps, and the drawing of their cells.
#include "DrvProp3/ImageObjects.h"
#include "DrvProp3/resource.h"

#include <objbase.h>
#include <gdiplus.h>

#include <string.h>

HMODULE PanelResourceModule()
{
    // Resources are looked up in the instance handle that MFC holds for the running application.
    return AfxGetInstanceHandle();
}

void CBmpObj::LoadPng(HMODULE module, UINT id)
{
    // The PNG bytes are stored under a custom resource type; a missing resource, or one that is
    // empty or cannot be locked, returns with the image left empty and reports no error.
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG_0420");
    if (found == nullptr) {
        return;
    }
    DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr || size == 0) {
        return;
    }
    // GDI+ decodes from an IStream, and CreateStreamOnHGlobal needs a movable global block, so the
    // resource bytes are copied into a fresh block instead of being used in place.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) {
        return;
    }
    void* target = GlobalLock(block);
    if (target == nullptr) {
        GlobalFree(block);
        return;
    }
    memcpy(target, bytes, size);
    GlobalUnlock(block);
    // The stream owns the block from here and frees it when released.
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream)) || stream == nullptr) {
        // The stream was never created, so ownership of the block never passed to it and the block
        // is freed here.
        GlobalFree(block);
        return;
    }
    Gdiplus::Bitmap* bitmap = Gdiplus::Bitmap::FromStream(stream);
    if (bitmap == nullptr || bitmap->GetLastStatus() != Gdiplus::Ok) {
        // Deleting a null pointer does nothing, so this one path handles both a failed FromStream
        // and a bitmap whose decode failed.
        delete bitmap;
        stream->Release();
        return;
    }
    HBITMAP gdiBitmap = nullptr;
    // The GDI+ bitmap is converted to a plain HBITMAP first, because only that handle is kept; the
    // Bitmap is deleted before the stream is released because a bitmap made by FromStream reads
    // from its stream for as long as it lives.
    Gdiplus::Status status = bitmap->GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &gdiBitmap);
    delete bitmap;
    stream->Release();
    if (status == Gdiplus::Ok && gdiBitmap != nullptr) {
        // CImage takes ownership of the handle through Attach and frees it in Destroy.
        Attach(gdiBitmap);
    }
}

bool CBmpClip::LoadClip(UINT id, int clipColumns, int clipRows)
{
    // resourceId is recorded even when the load fails.
    resourceId = id;
    // Destroy runs before the load so that a failure leaves IsNull true instead of keeping the
    // previous picture.
    Destroy();
    LoadPng(PanelResourceModule(), id);
    if (IsNull()) {
        return false;
    }
    // Cells are the image size divided by the grid, rounded down: a 650 x 40 sheet split 65 x 1
    // gives 10 x 40 cells.
    cellSize = {GetWidth(), GetHeight()};
    columns = clipColumns;
    rows = clipRows;
    cellSize.cx /= columns;
    cellSize.cy /= rows;
    return true;
}

POINT CBmpClip::CellOrigin(int column, int row) const
{
    // A cell is found by multiplication alone: with 10 x 40 cells, cell (3, 1) starts at (30, 40).
    return {column * cellSize.cx, row * cellSize.cy};
}

void CRsVrRR::DestroyAll()
{
    clip0.Destroy();
    for (CRsClip& clip : clips) {
        clip.Destroy();
    }
}

bool CRsVrRR::LoadImages()
{
    // The knob filmstrip is 65 frames in one row, so its frames are numbered 0 to 64.
    bool loaded = clip0.LoadClip(IDP_KNOB, 65, 1);
    if (loaded) {
        firstFrame = 0;
        lastFrame = 64;
        struct ClipShape
        {
            UINT id;
            int columns;
            int rows;
        };
        const ClipShape shapes[5] = {
            {IDP_BTN_SWITCH, 2, 4}, {IDP_BTN_COMP, 2, 4},   {IDP_BTN_FREQ, 1, 2},
            {IDP_DISP_FREQ, 1, 8},  {IDP_DISP_CLOCK, 1, 4},
        };
        // Loading stops at the first clip that fails, and DestroyAll then empties every clip,
        // including those already loaded.
        for (int i = 0; i < 5 && loaded; ++i) {
            loaded = clips[i].LoadClip(shapes[i].id, shapes[i].columns, shapes[i].rows);
        }
    }
    if (!loaded) {
        DestroyAll();
    }
    return loaded;
}

void CRsVrRR::DrawFrame(HDC dc, int frame)
{
    if (clip0.columns == 0) {
        return;
    }
    // With 65 columns, frame 64 maps to column 64, row 0.
    int column = frame % clip0.columns;
    int row = frame / clip0.columns;
    // The chosen knob cell is always drawn at (0, 0) of dc, blended with its per-pixel alpha.
    DrawImageCell(clip0, dc, 0, 0, clip0.cellSize.cx, clip0.cellSize.cy, clip0.cellSize.cx * column,
                  clip0.cellSize.cy * row, SRCCOPY, true);
}

bool LoadMeterImages(MeterClips* clips)
{
    // Each meter image is loaded as two cells side by side in a single row.
    CBmpClip* order[4] = {&clips->channel, &clips->mix, &clips->gainRed, &clips->lamp};
    const UINT ids[4] = {IDP_METER_CH, IDP_METER_MIX, IDP_METER_GR, IDP_LAMP};
    for (int i = 0; i < 4; ++i) {
        if (!order[i]->LoadClip(ids[i], 2, 1)) {
            // On any failure all four clips are emptied, including those not yet reached.
            for (CBmpClip* clip : order) {
                clip->Destroy();
            }
            return false;
        }
    }
    return true;
}

void DrawImageCell(const CImage& image, HDC dc, int x, int y, int width, int height, int sourceX, int sourceY,
                   DWORD rop, bool alpha)
{
    // Without alpha, the image is selected into a memory DC and a single BitBlt copies the cell
    // using rop.
    if (!alpha) {
        if (dc == nullptr) {
            return;
        }
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, static_cast<HBITMAP>(image));
        BitBlt(dc, x, y, width, height, source, sourceX, sourceY, rop);
        // The previous bitmap is selected back before the DC is deleted so the image's HBITMAP is
        // not left selected in a dead DC.
        SelectObject(source, old);
        DeleteDC(source);
        return;
    }
    // With alpha, the destination area is first copied off-screen, the cell is blended over that
    // copy, and one BitBlt puts the result back; rop is not used on this path.
    HBITMAP composed = CreateCompatibleBitmap(dc, width, height);
    HDC work = CreateCompatibleDC(dc);
    HGDIOBJ oldWork = SelectObject(work, composed);
    BitBlt(work, 0, 0, width, height, dc, x, y, SRCCOPY);
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ oldSource = SelectObject(source, static_cast<HBITMAP>(image));
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // With AC_SRC_ALPHA and a constant alpha of 255, each source pixel's own alpha decides the
    // blend, and AlphaBlend expects the source colours to be premultiplied.
    AlphaBlend(work, 0, 0, width, height, source, sourceX, sourceY, width, height, blend);
    BitBlt(dc, x, y, width, height, work, 0, 0, SRCCOPY);
    SelectObject(source, oldSource);
    DeleteDC(source);
    SelectObject(work, oldWork);
    DeleteDC(work);
    DeleteObject(composed);
}
