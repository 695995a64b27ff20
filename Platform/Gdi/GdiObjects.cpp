// The handle table, the stock objects, and the calls that create, inspect and delete pens,
// brushes, fonts and regions.
#include "Platform/Gdi/GdiObjects.h"

#include "Sim/Core/Thread.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Platform::Gdi {
namespace {

// One mutex guards every access to the handle table. As a function-local static it exists before
// the first Register, whatever order static objects are initialised in.
std::mutex& TableLock()
{
    static std::mutex lock;
    return lock;
}

// Maps each live handle, which is the object's address, to the object it owns. Erasing an entry
// frees the object, so a handle is live exactly while it has an entry.
std::unordered_map<void*, std::unique_ptr<Object>>& Table()
{
    static std::unordered_map<void*, std::unique_ptr<Object>> table;
    return table;
}

// Builds and registers a pen for Stock's one-time setup. Stock marks the result stock afterwards.
Pen* MakePen(int style, int width, COLORREF color)
{
    auto pen = std::make_unique<Pen>();
    pen->style = style;
    pen->width = width;
    pen->color = color;
    return static_cast<Pen*>(Register(std::move(pen)));
}

Brush* MakeBrush(bool hollow, COLORREF color)
{
    auto brush = std::make_unique<Brush>();
    brush->hollow = hollow;
    brush->color = color;
    return static_cast<Brush*>(Register(std::move(brush)));
}

// At most LF_FACESIZE - 1 characters are copied. The rest of lfFaceName stays zero from the
// value-initialised LOGFONTW, so the name stays terminated.
Font* MakeStockFont(const wchar_t* face, LONG height, LONG weight)
{
    auto font = std::make_unique<Font>();
    font->log.lfHeight = height;
    font->log.lfWeight = weight;
    font->log.lfCharSet = DEFAULT_CHARSET;
    for (int i = 0; face[i] != 0 && i < LF_FACESIZE - 1; ++i) {
        font->log.lfFaceName[i] = static_cast<WCHAR>(face[i]);
    }
    return static_cast<Font*>(Register(std::move(font)));
}

} // namespace

// The handle is read before the unique_ptr is moved into the table, because object is empty after
// the move. The table keeps ownership and the caller gets only the address.
HGDIOBJ Register(std::unique_ptr<Object> object)
{
    void* handle = object.get();
    std::lock_guard<std::mutex> guard(TableLock());
    Table().emplace(handle, std::move(object));
    return handle;
}

// Null is rejected before locking. The lock is released on return, so the answered pointer is used
// unlocked and stays valid only until Destroy erases its entry. A type of 0 skips the type check,
// so Find(h) answers a pen or a DC alike.
Object* Find(HANDLE handle, DWORD type)
{
    if (handle == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(TableLock());
    auto it = Table().find(handle);
    if (it == Table().end()) {
        return nullptr;
    }
    Object* object = it->second.get();
    if (type != 0 && object->type != type) {
        return nullptr;
    }
    return object;
}

// This accepts both OBJ_DC and OBJ_MEMDC, which is why it cannot pass a single type to Find.
Dc* FindDc(HDC hdc)
{
    Object* object = Find(hdc);
    if (object == nullptr || (object->type != OBJ_DC && object->type != OBJ_MEMDC)) {
        return nullptr;
    }
    return static_cast<Dc*>(object);
}

// The object is moved into doomed and its entry erased under the lock. The guard's block closes
// first and doomed is destroyed at return, so the object's destructor runs without the table lock
// held.
bool Destroy(HANDLE handle)
{
    std::unique_ptr<Object> doomed;
    {
        std::lock_guard<std::mutex> guard(TableLock());
        auto it = Table().find(handle);
        if (it == Table().end()) {
            return false;
        }
        doomed = std::move(it->second);
        Table().erase(it);
    }
    return true;
}

// The error is recorded only when the current thread has a simulated thread record; otherwise the
// call does nothing.
void SetGdiLastError(DWORD error)
{
    if (Sim::CurrentThreadRecord() != nullptr) {
        SetLastError(error);
    }
}

// The array has DC_PEN + 1 slots, so valid indexes run from 0 to DC_PEN. call_once builds every
// object on the first call from any thread, and later calls only read. Slots not assigned below
// stay null, and Stock answers null for them.
Object* Stock(int index)
{
    static Object* objects[DC_PEN + 1] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        objects[WHITE_BRUSH] = MakeBrush(false, RGB(255, 255, 255));
        objects[LTGRAY_BRUSH] = MakeBrush(false, RGB(192, 192, 192));
        objects[GRAY_BRUSH] = MakeBrush(false, RGB(128, 128, 128));
        objects[DKGRAY_BRUSH] = MakeBrush(false, RGB(64, 64, 64));
        objects[BLACK_BRUSH] = MakeBrush(false, RGB(0, 0, 0));
        objects[NULL_BRUSH] = MakeBrush(true, 0);
        objects[WHITE_PEN] = MakePen(PS_SOLID, 1, RGB(255, 255, 255));
        objects[BLACK_PEN] = MakePen(PS_SOLID, 1, RGB(0, 0, 0));
        objects[NULL_PEN] = MakePen(PS_NULL, 1, 0);
        // The system font is bold 16 pixels high; the GUI font is the dialogs' 8 points.
        objects[SYSTEM_FONT] = MakeStockFont(L"System", 16, FW_BOLD);
        // DEVICE_DEFAULT_FONT shares the SYSTEM_FONT object, so both indexes answer the same
        // handle.
        objects[DEVICE_DEFAULT_FONT] = objects[SYSTEM_FONT];
        objects[OEM_FIXED_FONT] = MakeStockFont(L"Terminal", 12, FW_NORMAL);
        objects[ANSI_FIXED_FONT] = MakeStockFont(L"Courier", 13, FW_NORMAL);
        objects[SYSTEM_FIXED_FONT] = MakeStockFont(L"Fixedsys", 15, FW_NORMAL);
        objects[ANSI_VAR_FONT] = MakeStockFont(L"MS Sans Serif", 13, FW_NORMAL);
        objects[DEFAULT_GUI_FONT] = MakeStockFont(L"MS Shell Dlg", -11, FW_NORMAL);
        // DC_BRUSH and DC_PEN carry no colour of their own. BrushColor and PenColor read the DC's
        // dcBrushColor or dcPenColor for them instead.
        auto dcBrush = std::make_unique<Brush>();
        dcBrush->dcBrush = true;
        objects[DC_BRUSH] = static_cast<Object*>(Register(std::move(dcBrush)));
        auto dcPen = std::make_unique<Pen>();
        dcPen->dcPen = true;
        objects[DC_PEN] = static_cast<Object*>(Register(std::move(dcPen)));
        // The stock flag is set after everything is created. The shared font is visited twice,
        // which only sets its flag again.
        for (Object* object : objects) {
            if (object != nullptr) {
                object->stock = true;
            }
        }
    });
    // The range check comes after initialisation, so even an out-of-range first call creates the
    // stock objects.
    if (index < 0 || index > DC_PEN) {
        return nullptr;
    }
    return objects[index];
}

Bitmap* StockBitmap()
{
    // Static local initialisation runs the lambda once, even with several threads. The result is
    // one zero pixel at 1 bit per pixel, marked stock so DeleteObject keeps it.
    static Bitmap* bitmap = [] {
        auto stock = std::make_unique<Bitmap>();
        stock->surface.Resize(1, 1);
        stock->surface.Fill(0);
        stock->bitsPerPixel = 1;
        stock->stock = true;
        return static_cast<Bitmap*>(Register(std::move(stock)));
    }();
    return bitmap;
}

// Counts one selection for each non-null object in a state. A pen in both the current state and a
// saved one counts twice. Each Retain needs a matching Release on the same state before the object
// can be deleted.
void Retain(const DcState& state)
{
    for (Object* object : {static_cast<Object*>(state.pen), static_cast<Object*>(state.brush),
                           static_cast<Object*>(state.font), static_cast<Object*>(state.bitmap)}) {
        if (object != nullptr) {
            ++object->selections;
        }
    }
}

void Release(const DcState& state)
{
    for (Object* object : {static_cast<Object*>(state.pen), static_cast<Object*>(state.brush),
                           static_cast<Object*>(state.font), static_cast<Object*>(state.bitmap)}) {
        if (object != nullptr) {
            --object->selections;
        }
    }
}

// The top byte is cleared, e.g. 0x010000FF gives 0x000000FF. A DC pen paints with the DC's colour,
// not its own.
COLORREF PenColor(const Dc& dc, const Pen& pen)
{
    return (pen.dcPen ? dc.state.dcPenColor : pen.color) & 0x00FFFFFF;
}

COLORREF BrushColor(const Dc& dc, const Brush& brush)
{
    return (brush.dcBrush ? dc.state.dcBrushColor : brush.color) & 0x00FFFFFF;
}

} // namespace Platform::Gdi

using namespace Platform::Gdi;

// The handle is the stock object's address, or null for an index with no stock object.
HGDIOBJ GetStockObject(int i)
{
    return Stock(i);
}

// A stock object answers TRUE before the selection check, so this call never destroys it, even
// while it is selected.
BOOL DeleteObject(HGDIOBJ ho)
{
    Object* object = Find(ho);
    // DCs are deleted with DeleteDC; stock objects need no deleting and stay.
    if (object == nullptr || object->type == OBJ_DC || object->type == OBJ_MEMDC) {
        return FALSE;
    }
    if (object->stock) {
        return TRUE;
    }
    // An object still selected into a DC is not deleted (the DC would draw with freed memory).
    if (object->selections > 0) {
        return FALSE;
    }
    return Destroy(ho) ? TRUE : FALSE;
}

// An unknown or deleted handle answers 0, with ERROR_INVALID_HANDLE set on simulated threads.
DWORD GetObjectType(HGDIOBJ h)
{
    Object* object = Find(h);
    if (object == nullptr) {
        SetGdiLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return object->type;
}

// With a null pv the answer is the size that would be written. A buffer smaller than that answers
// 0 and receives nothing.
int GetObjectW(HANDLE h, int c, LPVOID pv)
{
    Object* object = Find(h);
    if (object == nullptr) {
        return 0;
    }
    auto copyOut = [&](const void* data, int size) {
        if (pv == nullptr) {
            return size;
        }
        if (c < size) {
            return 0;
        }
        memcpy(pv, data, static_cast<size_t>(size));
        return size;
    };
    switch (object->type) {
    case OBJ_PEN: {
        const auto* pen = static_cast<Pen*>(object);
        // LOGPEN keeps the width in lopnWidth.x; y is always 0.
        LOGPEN log{static_cast<UINT>(pen->style), POINT{pen->width, 0}, pen->color};
        return copyOut(&log, sizeof log);
    }
    case OBJ_BRUSH: {
        const auto* brush = static_cast<Brush*>(object);
        // Hollow brushes report BS_NULL and all others BS_SOLID, with no hatch.
        LOGBRUSH log{brush->hollow ? static_cast<UINT>(BS_NULL) : static_cast<UINT>(BS_SOLID), brush->color,
                     0};
        return copyOut(&log, sizeof log);
    }
    case OBJ_FONT:
        return copyOut(&static_cast<Font*>(object)->log, sizeof(LOGFONTW));
    case OBJ_BITMAP: {
        const auto* bitmap = static_cast<Bitmap*>(object);
        BITMAP bm{};
        bm.bmWidth = bitmap->surface.width;
        bm.bmHeight = bitmap->surface.height;
        bm.bmPlanes = 1;
        bm.bmBitsPixel = static_cast<WORD>(bitmap->bitsPerPixel);
        // Rows are rounded up to whole 16-bit words. A 10-pixel bitmap at 1 bit per pixel gives
        // (10 + 15) / 16 = 1 word, or 2 bytes. A 3-pixel bitmap at 32 bits gives 111 / 16 = 6
        // words, or 12 bytes.
        bm.bmWidthBytes = ((bitmap->surface.width * bitmap->bitsPerPixel + 15) / 16) * 2;
        bm.bmBits = bitmap->dibSection ? bitmap->bits : nullptr;
        // DIBSECTION is written only for a DIB section with a buffer large enough to hold it. A
        // size query with null pv gets sizeof(BITMAP), even for a DIB section.
        if (bitmap->dibSection && pv != nullptr && c >= static_cast<int>(sizeof(DIBSECTION))) {
            DIBSECTION ds{};
            ds.dsBm = bm;
            // The section is reported at 32 bits, 4 bytes per pixel with no word rounding; 10
            // pixels give 40 bytes.
            ds.dsBm.bmWidthBytes = bitmap->surface.width * 4;
            ds.dsBmih.biSize = sizeof(BITMAPINFOHEADER);
            ds.dsBmih.biWidth = bm.bmWidth;
            // A negative biHeight marks top-down bits, so the sign tells the caller the row order.
            ds.dsBmih.biHeight = bitmap->bottomUp ? bm.bmHeight : -bm.bmHeight;
            ds.dsBmih.biPlanes = 1;
            ds.dsBmih.biBitCount = 32;
            ds.dsBmih.biCompression = BI_RGB;
            ds.dsBmih.biSizeImage = static_cast<DWORD>(bm.bmWidth * 4 * bm.bmHeight);
            return copyOut(&ds, sizeof ds);
        }
        return copyOut(&bm, sizeof bm);
    }
    default:
        return 0;
    }
}

HPEN CreatePen(int iStyle, int cWidth, COLORREF color)
{
    // Bits outside PS_STYLE_MASK are dropped. A base style above PS_INSIDEFRAME answers null.
    if ((iStyle & PS_STYLE_MASK) > PS_INSIDEFRAME) {
        return nullptr;
    }
    auto pen = std::make_unique<Pen>();
    pen->style = iStyle & PS_STYLE_MASK;
    // A width of zero is one pixel; patterned pens wider than one are drawn solid.
    pen->width = cWidth <= 0 ? 1 : cWidth;
    // The top byte is cleared, so the stored colour is plain RGB.
    pen->color = color & 0x00FFFFFF;
    return static_cast<HPEN>(Register(std::move(pen)));
}

HPEN CreatePenIndirect(const LOGPEN* plpen)
{
    if (plpen == nullptr) {
        return nullptr;
    }
    // Only lopnWidth.x is used; the y member is ignored.
    return CreatePen(static_cast<int>(plpen->lopnStyle), plpen->lopnWidth.x, plpen->lopnColor);
}

HBRUSH CreateSolidBrush(COLORREF color)
{
    auto brush = std::make_unique<Brush>();
    brush->color = color & 0x00FFFFFF;
    return static_cast<HBRUSH>(Register(std::move(brush)));
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* plbrush)
{
    if (plbrush == nullptr) {
        return nullptr;
    }
    // A BS_NULL brush ignores lbColor.
    if (plbrush->lbStyle == BS_NULL) {
        auto brush = std::make_unique<Brush>();
        brush->hollow = true;
        return static_cast<HBRUSH>(Register(std::move(brush)));
    }
    if (plbrush->lbStyle != BS_SOLID) {
        return nullptr; // hatched and pattern brushes are not used by the panel
    }
    return CreateSolidBrush(plbrush->lbColor);
}

HFONT CreateFontIndirectW(const LOGFONTW* lplf)
{
    if (lplf == nullptr) {
        return nullptr;
    }
    auto font = std::make_unique<Font>();
    font->log = *lplf;
    // The last slot is forced to zero, so the face name ends inside the array even when the
    // caller's does not.
    font->log.lfFaceName[LF_FACESIZE - 1] = 0;
    return static_cast<HFONT>(Register(std::move(font)));
}

HFONT CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                  DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision,
                  DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName)
{
    // Each BYTE field keeps only the low 8 bits of its DWORD argument; an iCharSet of 0x100
    // becomes 0.
    LOGFONTW log{};
    log.lfHeight = cHeight;
    log.lfWidth = cWidth;
    log.lfEscapement = cEscapement;
    log.lfOrientation = cOrientation;
    log.lfWeight = cWeight;
    log.lfItalic = static_cast<BYTE>(bItalic);
    log.lfUnderline = static_cast<BYTE>(bUnderline);
    log.lfStrikeOut = static_cast<BYTE>(bStrikeOut);
    log.lfCharSet = static_cast<BYTE>(iCharSet);
    log.lfOutPrecision = static_cast<BYTE>(iOutPrecision);
    log.lfClipPrecision = static_cast<BYTE>(iClipPrecision);
    log.lfQuality = static_cast<BYTE>(iQuality);
    log.lfPitchAndFamily = static_cast<BYTE>(iPitchAndFamily);
    // A null face name leaves lfFaceName empty. A longer name is cut to LF_FACESIZE - 1
    // characters, and the zeroed log keeps it terminated.
    for (int i = 0; pszFaceName != nullptr && pszFaceName[i] != 0 && i < LF_FACESIZE - 1; ++i) {
        log.lfFaceName[i] = pszFaceName[i];
    }
    return CreateFontIndirectW(&log);
}
