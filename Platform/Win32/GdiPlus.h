// The GDI+ subset the panel calls, as the C++ classes of <gdiplus.h> present it: start-up, colours,
// brushes and pens, fonts and string formats, images decoded from streams (PNG, premultiplied
// BGRA inside), and graphics on a DC or an image with rectangles, lines, polygons, paths, text
// and images. Geometry follows GDI+'s default pixel offset: pixel centres at whole coordinates.
#pragma once

#include "Platform/Win32/ObjBase.h"
#include "Platform/Win32/Windows.h"

#include <memory>
#include <vector>

#ifndef LANG_NEUTRAL
// Defined only when no included Windows header has already defined it, so the LANG_NEUTRAL default
// arguments of StringFormat and FontFamily::GetFamilyName compile either way.
#define LANG_NEUTRAL 0x00
#endif
// The language type taken by the StringFormat constructor and FontFamily::GetFamilyName.
typedef WORD LANGID;

namespace Platform::Gdi {
// Image and Graphics own these through std::unique_ptr, so the complete types must be visible
// wherever ~Image and ~Graphics are defined; both destructors are declared out of line for that
// reason.
struct PlusImageData;
struct PlusTarget;
} // namespace Platform::Gdi

namespace Gdiplus {

// Every fractional coordinate, size, pen width and em size below is single-precision float.
typedef float REAL;
typedef DWORD ARGB;
// A plain integer, so the macro values below can be passed to the Bitmap constructor and compared
// with what Image::GetPixelFormat returns.
typedef INT PixelFormat;

// The Bitmap constructor defaults to PixelFormat32bppARGB; the other values are accepted by the
// same parameter.
#define PixelFormat24bppRGB   0x00021808
#define PixelFormat32bppRGB   0x00022009
#define PixelFormat32bppARGB  0x0026200A
#define PixelFormat32bppPARGB 0x000E200B

// Every wrapper method reports through this. Ok is zero, so a Status can be tested as "nonzero
// means failure".
enum Status
{
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
    PropertyNotFound = 19,
    PropertyNotSupported = 20,
};

enum Unit
{
    UnitWorld = 0,
    UnitDisplay = 1,
    UnitPixel = 2,
    UnitPoint = 3,
    UnitInch = 4,
    UnitDocument = 5,
    UnitMillimeter = 6,
};

// Bit flags that combine in the INT style taken by Font: Bold | Italic is 1 | 2 = 3, the same as
// BoldItalic, and Underline (4) or Strikeout (8) can be added to either.
enum FontStyle
{
    FontStyleRegular = 0,
    FontStyleBold = 1,
    FontStyleItalic = 2,
    FontStyleBoldItalic = 3,
    FontStyleUnderline = 4,
    FontStyleStrikeout = 8,
};

// Graphics starts at SmoothingModeNone, its field default, until SetSmoothingMode changes it.
// Invalid is -1 so it can never collide with a valid mode.
enum SmoothingMode
{
    SmoothingModeInvalid = -1,
    SmoothingModeDefault = 0,
    SmoothingModeHighSpeed = 1,
    SmoothingModeHighQuality = 2,
    SmoothingModeNone = 3,
    SmoothingModeAntiAlias = 4,
};

// GraphicsPath defaults to Alternate; FillPolygon has overloads that take a mode and overloads
// that do not.
enum FillMode
{
    FillModeAlternate = 0,
    FillModeWinding = 1,
};

// Used for both the horizontal and the vertical (line) alignment of StringFormat, and both default
// to Near.
enum StringAlignment
{
    StringAlignmentNear = 0,
    StringAlignmentCenter = 1,
    StringAlignmentFar = 2,
};

// A new StringFormat starts at StringTrimmingCharacter, not StringTrimmingNone (see its field
// initializer).
enum StringTrimming
{
    StringTrimmingNone = 0,
    StringTrimmingCharacter = 1,
    StringTrimmingWord = 2,
    StringTrimmingEllipsisCharacter = 3,
    StringTrimmingEllipsisWord = 4,
    StringTrimmingEllipsisPath = 5,
};

// Bits ORed into the INT passed to StringFormat or SetFormatFlags: for example NoWrap | NoClip is
// 0x1000 | 0x4000 = 0x5000.
enum StringFormatFlags
{
    StringFormatFlagsDirectionRightToLeft = 0x00000001,
    StringFormatFlagsDirectionVertical = 0x00000002,
    StringFormatFlagsNoFitBlackBox = 0x00000004,
    StringFormatFlagsDisplayFormatControl = 0x00000020,
    StringFormatFlagsNoFontFallback = 0x00000400,
    StringFormatFlagsMeasureTrailingSpaces = 0x00000800,
    StringFormatFlagsNoWrap = 0x00001000,
    StringFormatFlagsLineLimit = 0x00002000,
    StringFormatFlagsNoClip = 0x00004000,
};

typedef void(WINAPI* DebugEventProc)(int level, CHAR* message);
typedef Status(WINAPI* NotificationHookProc)(ULONG_PTR* token);
typedef void(WINAPI* NotificationUnhookProc)(ULONG_PTR token);

// The constructor always sets GdiplusVersion to 1; the callback defaults to null and both suppress
// flags to FALSE.
struct GdiplusStartupInput
{
    UINT GdiplusVersion;
    DebugEventProc DebugEventCallback;
    BOOL SuppressBackgroundThread;
    BOOL SuppressExternalCodecs;
    GdiplusStartupInput(DebugEventProc debugEventCallback = nullptr, BOOL suppressBackgroundThread = FALSE,
                        BOOL suppressExternalCodecs = FALSE)
        : GdiplusVersion(1), DebugEventCallback(debugEventCallback),
          SuppressBackgroundThread(suppressBackgroundThread), SuppressExternalCodecs(suppressExternalCodecs)
    {
    }
};

// Receives the hook and unhook routines from GdiplusStartup.
struct GdiplusStartupOutput
{
    NotificationHookProc NotificationHook;
    NotificationUnhookProc NotificationUnhook;
};

// Returns a token through the first argument, and that token is what GdiplusShutdown takes.
Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                             GdiplusStartupOutput* output);
void WINAPI GdiplusShutdown(ULONG_PTR token);

// Packs alpha, red, green and blue into one 32-bit ARGB value, with alpha in the top byte and blue
// in the bottom byte. A default-constructed Color is opaque black.
class Color
{
public:
    Color() : Argb(0xFF000000) {}
    // The three-byte form is always opaque, with alpha set to 255.
    Color(BYTE r, BYTE g, BYTE b) : Argb(MakeARGB(255, r, g, b)) {}
    Color(BYTE a, BYTE r, BYTE g, BYTE b) : Argb(MakeARGB(a, r, g, b)) {}
    // Not explicit, so the ARGB constants below (for example Color::Red) convert to a Color
    // wherever a const Color& is expected.
    Color(ARGB argb) : Argb(argb) {}
    // Each getter shifts its byte down and truncates. For 0x80FF4020, GetA gives 0x80, GetR 0xFF,
    // GetG 0x40 and GetB 0x20.
    BYTE GetA() const { return static_cast<BYTE>(Argb >> 24); }
    BYTE GetR() const { return static_cast<BYTE>(Argb >> 16); }
    BYTE GetG() const { return static_cast<BYTE>(Argb >> 8); }
    BYTE GetB() const { return static_cast<BYTE>(Argb); }
    BYTE GetAlpha() const { return GetA(); }
    BYTE GetRed() const { return GetR(); }
    BYTE GetGreen() const { return GetG(); }
    BYTE GetBlue() const { return GetB(); }
    ARGB GetValue() const { return Argb; }
    void SetValue(ARGB argb) { Argb = argb; }
    // A COLORREF holds red in its low byte, so the bytes are read with the Windows macros rather
    // than by shifting. The result is always opaque: RGB(0x10,0x20,0x30) becomes 0xFF102030.
    void SetFromCOLORREF(COLORREF rgb)
    {
        Argb = MakeARGB(255, GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
    }
    // Alpha is dropped, since a COLORREF has no alpha.
    COLORREF ToCOLORREF() const { return RGB(GetR(), GetG(), GetB()); }
    static ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b)
    {
        // Each byte is widened to ARGB before it is shifted. Otherwise a BYTE would be promoted to
        // int, and 255 << 24 would overflow a signed int.
        return (static_cast<ARGB>(a) << 24) | (static_cast<ARGB>(r) << 16) | (static_cast<ARGB>(g) << 8) | b;
    }
    enum : ARGB
    {
        Black = 0xFF000000,
        White = 0xFFFFFFFF,
        // Zero alpha but white colour channels, so it is not equal to a zero ARGB.
        Transparent = 0x00FFFFFF,
        Red = 0xFFFF0000,
        // Green is half-intensity (0x80 in the green byte), not full 0xFF.
        Green = 0xFF008000,
        Blue = 0xFF0000FF,
    };

protected:
    ARGB Argb;
};

struct PointF
{
    PointF() : X(0), Y(0) {}
    PointF(REAL x, REAL y) : X(x), Y(y) {}
    REAL X;
    REAL Y;
};

struct Point
{
    Point() : X(0), Y(0) {}
    Point(INT x, INT y) : X(x), Y(y) {}
    INT X;
    INT Y;
};

struct SizeF
{
    SizeF() : Width(0), Height(0) {}
    SizeF(REAL width, REAL height) : Width(width), Height(height) {}
    REAL Width;
    REAL Height;
};

// Right and bottom are one width or height past the origin: RectF(10, 5, 20, 8) has GetRight 30
// and GetBottom 13.
struct RectF
{
    RectF() : X(0), Y(0), Width(0), Height(0) {}
    RectF(REAL x, REAL y, REAL width, REAL height) : X(x), Y(y), Width(width), Height(height) {}
    REAL GetLeft() const { return X; }
    REAL GetTop() const { return Y; }
    REAL GetRight() const { return X + Width; }
    REAL GetBottom() const { return Y + Height; }
    REAL X;
    REAL Y;
    REAL Width;
    REAL Height;
};

// The integer counterpart of RectF, with the same edge arithmetic: Rect(2, 3, 4, 5) has GetRight 6
// and GetBottom 8.
struct Rect
{
    Rect() : X(0), Y(0), Width(0), Height(0) {}
    Rect(INT x, INT y, INT width, INT height) : X(x), Y(y), Width(width), Height(height) {}
    INT GetLeft() const { return X; }
    INT GetTop() const { return Y; }
    INT GetRight() const { return X + Width; }
    INT GetBottom() const { return Y + Height; }
    INT X;
    INT Y;
    INT Width;
    INT Height;
};

// The base of the wrapper classes: the status of the last call, read (and cleared) by
// GetLastStatus.
class GdiplusBase
{
public:
    // Because SetStatus never stores Ok, this reports the most recent failure since the last read,
    // even if later calls succeeded.
    Status GetLastStatus() const
    {
        const Status status = lastResult;
        lastResult = Ok;
        return status;
    }

protected:
    // Records only failures, so a successful call does not erase an earlier unread failure. It
    // returns its argument, so a method can end with "return SetStatus(...)".
    Status SetStatus(Status status) const
    {
        if (status != Ok) {
            lastResult = status;
        }
        return status;
    }
    // Mutable because both SetStatus and GetLastStatus are const, which lets const methods such as
    // MeasureString record failures.
    mutable Status lastResult = Ok;
};

// The constructor is protected, so only derived brushes such as SolidBrush are created. The
// virtual destructor lets a brush be deleted through a Brush pointer.
class Brush : public GdiplusBase
{
public:
    virtual ~Brush() = default;
    // SolidBrush declares no colour of its own, so this protected field is the only colour storage
    // in the brush classes. HostColor reads it without going through a Status.
    ARGB HostColor() const { return color; }

protected:
    Brush();
    // Zero is fully transparent black until a constructor or SetColor stores a colour.
    ARGB color = 0;
};

class SolidBrush : public Brush
{
public:
    explicit SolidBrush(const Color& color);
    Status GetColor(Color* color) const;
    Status SetColor(const Color& color);
};

// Holds one ARGB colour and a width, with the width defaulting to 1 in both the constructors and
// the field initializer.
class Pen : public GdiplusBase
{
public:
    Pen(const Color& color, REAL width = 1.0f);
    Pen(const Brush* brush, REAL width = 1.0f);
    REAL GetWidth() const { return width; }
    Status SetWidth(REAL width);
    Status GetColor(Color* color) const;
    Status SetColor(const Color& color);
    ARGB HostColor() const { return color; }

private:
    ARGB color = 0;
    REAL width = 1;
};

class FontCollection;

// Holds a family name and an availability flag that IsAvailable reports.
class FontFamily : public GdiplusBase
{
public:
    FontFamily();
    FontFamily(const WCHAR* name, const FontCollection* fontCollection = nullptr);
    BOOL IsAvailable() const;
    Status GetFamilyName(LPWSTR name, LANGID language = LANG_NEUTRAL) const;
    // Returns a pointer to a shared const family, not a new object.
    static const FontFamily* GenericSansSerif();
    const std::vector<WCHAR>& HostName() const { return name; }

private:
    std::vector<WCHAR> name; // the Windows name, terminated
    bool available = false;
};

class Graphics;

// Keeps the family name, em size, style bits and unit as given, along with an availability flag.
class Font : public GdiplusBase
{
public:
    // Style is an INT so that FontStyle bits can be combined. The size is read in points unless
    // another Unit is given.
    Font(const FontFamily* family, REAL emSize, INT style = FontStyleRegular, Unit unit = UnitPoint);
    Font(const WCHAR* familyName, REAL emSize, INT style = FontStyleRegular, Unit unit = UnitPoint,
         const FontCollection* fontCollection = nullptr);
    Font(HDC hdc, const LOGFONTW* logfont);
    Status GetLogFontW(const Graphics* g, LOGFONTW* logfontW) const;
    Status GetFamily(FontFamily* family) const;
    REAL GetSize() const { return emSize; }
    INT GetStyle() const { return style; }
    Unit GetUnit() const { return unit; }
    // Takes the resolution as an argument instead of reading it from a Graphics.
    REAL GetHeight(REAL dpi) const;
    BOOL IsAvailable() const { return available ? TRUE : FALSE; }
    // The em in device pixels at 96 dots per inch.
    REAL HostEmPixels() const;
    // The terminated family-name buffer, in the same form as FontFamily::HostName.
    const std::vector<WCHAR>& HostFamilyName() const { return familyName; }

private:
    void Init(const WCHAR* family, REAL size, INT fontStyle, Unit fontUnit);
    std::vector<WCHAR> familyName;
    REAL emSize = 0;
    INT style = 0;
    Unit unit = UnitPoint;
    bool available = false;
};

// Holds alignment, line alignment, trimming and flags. Each setter replaces one value, and the
// getters read the stored value directly.
class StringFormat : public GdiplusBase
{
public:
    StringFormat(INT formatFlags = 0, LANGID language = LANG_NEUTRAL);
    Status SetAlignment(StringAlignment align);
    StringAlignment GetAlignment() const { return alignment; }
    Status SetLineAlignment(StringAlignment align);
    StringAlignment GetLineAlignment() const { return lineAlignment; }
    Status SetTrimming(StringTrimming trimming);
    StringTrimming GetTrimming() const { return trimming; }
    Status SetFormatFlags(INT flags);
    INT GetFormatFlags() const { return flags; }
    // Both return pointers to shared const formats, not new objects.
    static const StringFormat* GenericDefault();
    static const StringFormat* GenericTypographic();

private:
    StringAlignment alignment = StringAlignmentNear;
    StringAlignment lineAlignment = StringAlignmentNear;
    StringTrimming trimming = StringTrimmingCharacter;
    INT flags = 0;
};

// Copying is deleted: the decoded pixels are owned by one Image through the unique_ptr and go with
// it.
class Image : public GdiplusBase
{
public:
    virtual ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    // Non-const, as in <gdiplus.h>, so these cannot be called on a const Image.
    UINT GetWidth();
    UINT GetHeight();
    PixelFormat GetPixelFormat();
    static Image* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    // Hands out the owned data without transferring it, so the pointer is valid only as long as
    // this Image is alive.
    Platform::Gdi::PlusImageData* HostData() const { return data.get(); }

protected:
    // Protected, so images come from Bitmap or the FromStream factories. LoadFrom fills data from
    // a stream.
    Image();
    void LoadFrom(IStream* stream);
    std::unique_ptr<Platform::Gdi::PlusImageData> data;
};

class Bitmap : public Image
{
public:
    // The pixel format defaults to 32-bpp ARGB.
    Bitmap(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
    Bitmap(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    // Hides Image::FromStream so that a Bitmap pointer comes back without a cast.
    static Bitmap* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);
    // A 32-bpp GDI bitmap of the image over the background colour (alpha kept when the
    // background is transparent).
    Status GetHBITMAP(const Color& colorBackground, HBITMAP* hbmReturn);
    // Single pixels addressed by integer coordinates.
    Status GetPixel(INT x, INT y, Color* color);
    Status SetPixel(INT x, INT y, const Color& color);
};

// Keeps its geometry as a list of figures. Each figure is a run of points plus a closed flag;
// Current selects the figure the Add methods extend, and startNew marks when a fresh one is due.
class GraphicsPath : public GdiplusBase
{
public:
    // Defaults to Alternate; SetFillMode can change it later.
    GraphicsPath(FillMode fillMode = FillModeAlternate);
    Status AddLine(REAL x1, REAL y1, REAL x2, REAL y2);
    // Forwards to the four-coordinate overload.
    Status AddLine(const PointF& pt1, const PointF& pt2) { return AddLine(pt1.X, pt1.Y, pt2.X, pt2.Y); }
    Status AddLines(const PointF* points, INT count);
    Status AddPolygon(const PointF* points, INT count);
    Status AddRectangle(const RectF& rect);
    Status AddEllipse(REAL x, REAL y, REAL width, REAL height);
    Status StartFigure();
    Status CloseFigure();
    INT GetPointCount() const;
    FillMode GetFillMode() const { return fillMode; }
    Status SetFillMode(FillMode mode);

    // One connected run of points; closed records whether the figure ends joined back to its first
    // point.
    struct Figure
    {
        std::vector<PointF> points;
        bool closed = false;
    };
    // Read-only access to the figures, for drawing code outside the class.
    const std::vector<Figure>& HostFigures() const { return figures; }

private:
    // The figure that the Add methods append points to.
    Figure& Current();
    std::vector<Figure> figures;
    FillMode fillMode;
    // Starts true while figures is still empty.
    bool startNew = true;
};

class ImageAttributes;
// The abort callback type accepted by the longer DrawImage overloads, which default it to null.
typedef BOOL(CALLBACK* DrawImageAbort)(VOID*);

// Draws onto a PlusTarget that it owns through the unique_ptr, which is why copying is deleted.
class Graphics : public GdiplusBase
{
public:
    Graphics(HDC hdc);
    Graphics(Image* image);
    ~Graphics();
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;
    // Factory forms of the HDC and Image constructors.
    static Graphics* FromHDC(HDC hdc);
    static Graphics* FromImage(Image* image);

    Status SetSmoothingMode(SmoothingMode smoothingMode);
    SmoothingMode GetSmoothingMode() const { return smoothing; }
    // Both resolutions are fixed at 96 whatever the target is, matching the 96 dots per inch of
    // Font::HostEmPixels.
    REAL GetDpiX() const { return 96.0f; }
    REAL GetDpiY() const { return 96.0f; }
    Status Clear(const Color& color);

    // Float and integer overloads of each shape take either four numbers or a rectangle struct.
    Status FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
    Status FillRectangle(const Brush* brush, INT x, INT y, INT width, INT height);
    Status FillRectangle(const Brush* brush, const RectF& rect);
    Status FillRectangle(const Brush* brush, const Rect& rect);
    Status DrawRectangle(const Pen* pen, REAL x, REAL y, REAL width, REAL height);
    Status DrawRectangle(const Pen* pen, INT x, INT y, INT width, INT height);
    Status DrawRectangle(const Pen* pen, const RectF& rect);
    Status DrawRectangle(const Pen* pen, const Rect& rect);
    Status DrawLine(const Pen* pen, REAL x1, REAL y1, REAL x2, REAL y2);
    Status DrawLine(const Pen* pen, INT x1, INT y1, INT x2, INT y2);
    Status DrawLine(const Pen* pen, const PointF& pt1, const PointF& pt2);
    Status DrawLines(const Pen* pen, const PointF* points, INT count);
    Status DrawLines(const Pen* pen, const Point* points, INT count);
    Status DrawPolygon(const Pen* pen, const PointF* points, INT count);
    Status FillPolygon(const Brush* brush, const PointF* points, INT count);
    Status FillPolygon(const Brush* brush, const PointF* points, INT count, FillMode fillMode);
    Status FillPolygon(const Brush* brush, const Point* points, INT count);
    Status FillPolygon(const Brush* brush, const Point* points, INT count, FillMode fillMode);
    Status FillEllipse(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
    Status DrawEllipse(const Pen* pen, REAL x, REAL y, REAL width, REAL height);
    Status FillPath(const Brush* brush, const GraphicsPath* path);
    Status DrawPath(const Pen* pen, const GraphicsPath* path);

    // The string is passed together with a length.
    Status DrawString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                      const StringFormat* stringFormat, const Brush* brush);
    Status DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                      const Brush* brush);
    Status DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                      const StringFormat* stringFormat, const Brush* brush);
    // Const, so measuring does not disturb the target. The fitted-codepoint and filled-line counts
    // are optional and default to null.
    Status MeasureString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                         const StringFormat* stringFormat, RectF* boundingBox,
                         INT* codepointsFitted = nullptr, INT* linesFilled = nullptr) const;

    // The overloads without a source rectangle draw the whole image. Those with srcx through
    // srcheight take that source region in srcUnit.
    Status DrawImage(Image* image, INT x, INT y);
    Status DrawImage(Image* image, REAL x, REAL y);
    Status DrawImage(Image* image, INT x, INT y, INT width, INT height);
    Status DrawImage(Image* image, REAL x, REAL y, REAL width, REAL height);
    Status DrawImage(Image* image, const Rect& rect);
    Status DrawImage(Image* image, const RectF& rect);
    Status DrawImage(Image* image, INT x, INT y, INT srcx, INT srcy, INT srcwidth, INT srcheight,
                     Unit srcUnit);
    Status DrawImage(Image* image, const Rect& destRect, INT srcx, INT srcy, INT srcwidth, INT srcheight,
                     Unit srcUnit, const ImageAttributes* imageAttributes = nullptr,
                     DrawImageAbort callback = nullptr, VOID* callbackData = nullptr);
    Status DrawImage(Image* image, const RectF& destRect, REAL srcx, REAL srcy, REAL srcwidth, REAL srcheight,
                     Unit srcUnit, const ImageAttributes* imageAttributes = nullptr,
                     DrawImageAbort callback = nullptr, VOID* callbackData = nullptr);

private:
    // Owned, and destroyed in ~Graphics. Smoothing starts at None.
    std::unique_ptr<Platform::Gdi::PlusTarget> target;
    SmoothingMode smoothing = SmoothingModeNone;
};

} // namespace Gdiplus
