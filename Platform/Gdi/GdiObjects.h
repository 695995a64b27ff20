// GDI's objects behind their handles: pens, brushes, fonts, bitmaps, regions and device
// contexts. A handle is the object's address, accepted only while the object is alive.
#pragma once

#include "Platform/Gdi/Region.h"
#include "Platform/Gdi/SurfaceHost.h"
#include "Platform/Win32/WinGdi.h"

#include <memory>
#include <optional>
#include <vector>

namespace Platform::Gdi {

struct Object
{
    explicit Object(DWORD objectType) : type(objectType) {}
    virtual ~Object() = default;
    DWORD type;
    bool stock = false;
    // Selections of this object in DCs (current and saved states): it cannot be deleted then.
    int selections = 0;
};

struct Pen : Object
{
    Pen() : Object(OBJ_PEN) {}
    int style = PS_SOLID;
    int width = 1;
    COLORREF color = 0;
    bool dcPen = false; // DC_PEN: the DC's pen colour
};

struct Brush : Object
{
    Brush() : Object(OBJ_BRUSH) {}
    bool hollow = false;
    COLORREF color = 0;
    bool dcBrush = false; // DC_BRUSH: the DC's brush colour
};

struct Font : Object
{
    Font() : Object(OBJ_FONT) {}
    LOGFONTW log{};
};

struct Dc;

struct Bitmap : Object
{
    Bitmap() : Object(OBJ_BITMAP) {}
    Surface surface; // the pixels GDI draws on, top row first
    int bitsPerPixel = 32;
    bool dibSection = false;
    bool bottomUp = false;   // a DIB section whose bits run bottom row first
    uint8_t* bits = nullptr; // a DIB section's bits (the caller's view)
    std::vector<uint8_t> dibStorage;
    Dc* selectedIn = nullptr; // a bitmap is selected into at most one DC

    // A bottom-up DIB section keeps a top-down copy: Pull reads the caller's bits into it before
    // GDI uses it, Push writes it back after GDI drew on it.
    void Pull();
    void Push();
};

struct RegionObject : Object
{
    RegionObject() : Object(OBJ_REGION) {}
    Region region;
};

enum class DcKind
{
    Memory,      // CreateCompatibleDC: draws on its selected bitmap
    Surface,     // a window's DC on a surface
    Information, // CreateIC: answers questions, draws nothing
};

struct DcState
{
    Pen* pen = nullptr;
    Brush* brush = nullptr;
    Font* font = nullptr;
    Bitmap* bitmap = nullptr;
    COLORREF textColor = RGB(0, 0, 0);
    COLORREF bkColor = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    int rop2 = R2_COPYPEN;
    int stretchMode = BLACKONWHITE;
    int polyFillMode = ALTERNATE;
    UINT textAlign = TA_LEFT | TA_TOP;
    COLORREF dcBrushColor = RGB(255, 255, 255);
    COLORREF dcPenColor = RGB(0, 0, 0);
    POINT position{0, 0};
    POINT viewportOrg{0, 0};
    POINT windowOrg{0, 0};
    std::optional<Region> clip; // device coordinates; none = the whole DC
};

struct Dc : Object
{
    explicit Dc(DcKind dcKind) : Object(dcKind == DcKind::Memory ? OBJ_MEMDC : OBJ_DC), kind(dcKind) {}
    DcKind kind;
    Platform::Surface* windowSurface = nullptr; // DcKind::Surface
    POINT origin{0, 0};                         // device (0,0) on the window surface
    RECT systemClip{0, 0, 0, 0};                // surface coordinates
    DcState state;
    std::vector<DcState> saved;

    // The surface drawn on (null when there is none), and the device rectangle drawing may touch
    // (the surface and system clip, without the DC's own clip region).
    Platform::Surface* Target() const;
    RECT DeviceBounds() const;
    // The region drawing may touch, in device coordinates: DeviceBounds and the clip region.
    Region Visible() const;
    // Logical to device coordinates.
    POINT ToDevice(int x, int y) const
    {
        return {x - state.windowOrg.x + state.viewportOrg.x, y - state.windowOrg.y + state.viewportOrg.y};
    }
    // Device to surface coordinates.
    POINT SurfaceOffset() const { return kind == DcKind::Surface ? origin : POINT{0, 0}; }
};

// Registers a new object and answers its handle.
HGDIOBJ Register(std::unique_ptr<Object> object);
// The live object behind a handle, of the given type (0: any); null otherwise.
Object* Find(HANDLE handle, DWORD type = 0);
template <typename T> T* FindAs(HANDLE handle, DWORD type)
{
    return static_cast<T*>(Find(handle, type));
}
Dc* FindDc(HDC hdc);
// Frees an object (not stock, not selected). False when the handle is not live.
bool Destroy(HANDLE handle);

// The stock objects, created on first use.
Object* Stock(int index);
Bitmap* StockBitmap(); // the 1 x 1 monochrome bitmap of a new memory DC

// Selection bookkeeping for the states of a DC.
void Retain(const DcState& state);
void Release(const DcState& state);

// The colour a pen or brush paints with in this DC.
COLORREF PenColor(const Dc& dc, const Pen& pen);
COLORREF BrushColor(const Dc& dc, const Brush& brush);

// The calling thread's last error, when it is a simulated thread (the panel's threads); host
// tools that draw outside the machine (the gallery, drawing tests) have none.
void SetGdiLastError(DWORD error);

// Before and after drawing on a DC: a bottom-up DIB section is pulled and pushed.
void BeginDraw(Dc& dc);
void EndDraw(Dc& dc);

} // namespace Platform::Gdi
