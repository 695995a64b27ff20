// GDI+ start-up and its small objects: brushes, pens, font families, fonts, string formats,
// paths, and images decoded from streams.
#include "Platform/Gdi/FontMap.h"
#include "Platform/Gdi/GdiPlusPrivate.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

using namespace Gdiplus;

namespace Platform::Gdi {
namespace {

// Guards g_starts and g_nextToken; every reader and writer of the start count below takes it.
std::mutex g_startLock;
// Count of startups not yet matched by a shutdown; objects report themselves usable only while it
// is above zero.
int g_starts = 0;
// Tokens are handed out from 1 upward, so a successful startup does not return 0, the value
// shutdown ignores.
ULONG_PTR g_nextToken = 1;

} // namespace

// Checked by the object constructors below; an object made while the count is zero records
// GdiplusNotInitialized.
bool PlusStarted()
{
    std::lock_guard<std::mutex> guard(g_startLock);
    return g_starts > 0;
}

// Converts a size in a GDI+ unit to pixels at a fixed 96 per inch, e.g. 12 points give 12 * 96 /
// 72 = 16, 300 document units give 96 and 25.4 millimetres give 96.
double EmPixels(double size, Unit unit)
{
    switch (unit) {
    case UnitPoint:
        return size * 96.0 / 72.0;
    case UnitInch:
        return size * 96.0;
    case UnitDocument:
        return size * 96.0 / 300.0;
    case UnitMillimeter:
        return size * 96.0 / 25.4;
    default:
        return size; // world, display and pixel units are pixels here
    }
}

} // namespace Platform::Gdi

using namespace Platform::Gdi;

namespace Gdiplus {

Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output)
{
    if (token == nullptr || input == nullptr) {
        return InvalidParameter;
    }
    // Versions 1 to 3 are accepted; any other fails before the count changes.
    if (input->GdiplusVersion < 1 || input->GdiplusVersion > 3) {
        return UnsupportedGdiplusVersion;
    }
    // Without the background thread the caller must take the notification hooks.
    if (input->SuppressBackgroundThread && output == nullptr) {
        return InvalidParameter;
    }
    // The hooks are reported empty whenever an output block is given.
    if (output != nullptr) {
        output->NotificationHook = nullptr;
        output->NotificationUnhook = nullptr;
    }
    // Counting and token handout share one lock, so two concurrent startups get distinct tokens.
    std::lock_guard<std::mutex> guard(g_startLock);
    ++g_starts;
    *token = g_nextToken++;
    return Ok;
}

void WINAPI GdiplusShutdown(ULONG_PTR token)
{
    std::lock_guard<std::mutex> guard(g_startLock);
    // A zero token or an already zero count leaves the count alone, so extra shutdowns cannot
    // drive it below zero.
    if (token != 0 && g_starts > 0) {
        --g_starts;
    }
}

// ---- Brushes and pens -------------------------------------------------------------------

Brush::Brush()
{
    // Runs before any derived brush constructor body, so a brush made before startup already
    // carries the failure.
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
    }
}

SolidBrush::SolidBrush(const Color& c)
{
    color = c.GetValue();
}

Status SolidBrush::GetColor(Color* c) const
{
    // A null out pointer is reported through SetStatus and nothing is written.
    if (c == nullptr) {
        return SetStatus(InvalidParameter);
    }
    c->SetValue(color);
    return Ok;
}

Status SolidBrush::SetColor(const Color& c)
{
    color = c.GetValue();
    return Ok;
}

Pen::Pen(const Color& c, REAL w) : color(c.GetValue()), width(w)
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
    }
}

Pen::Pen(const Brush* brush, REAL w) : width(w)
{
    // Not being started is checked first, so a null brush with GDI+ stopped reports
    // GdiplusNotInitialized.
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
    } else if (brush == nullptr) {
        SetStatus(InvalidParameter);
    } else {
        color = brush->HostColor();
    }
}

Status Pen::SetWidth(REAL w)
{
    width = w;
    return Ok;
}

Status Pen::GetColor(Color* c) const
{
    if (c == nullptr) {
        return SetStatus(InvalidParameter);
    }
    c->SetValue(color);
    return Ok;
}

Status Pen::SetColor(const Color& c)
{
    color = c.GetValue();
    return Ok;
}

// ---- Fonts ------------------------------------------------------------------------------

namespace {

// Copies text up to its terminator and appends one 0, so null or empty text gives a vector holding
// only the terminator.
std::vector<WCHAR> Terminated(const WCHAR* text)
{
    std::vector<WCHAR> out;
    for (int i = 0; text != nullptr && text[i] != 0; ++i) {
        out.push_back(text[i]);
    }
    out.push_back(0);
    return out;
}

// Stops at the first 0, so the terminator that Terminated adds never enters the result; a vector
// of just 0 gives an empty string.
std::u16string U16(const std::vector<WCHAR>& text)
{
    std::u16string out;
    for (WCHAR c : text) {
        if (c == 0) {
            break;
        }
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

} // namespace

// The default family's name holds only a terminator, an empty name.
FontFamily::FontFamily() : name(1, 0) {}

FontFamily::FontFamily(const WCHAR* familyName, const FontCollection*)
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
        return;
    }
    if (familyName == nullptr) {
        SetStatus(InvalidParameter);
        return;
    }
    name = Terminated(familyName);
    // Only the faces a Windows machine has (those of the font map) exist.
    bool known = false;
    // The face is looked up only for its found flag; the family it returns is discarded here.
    HostFamily(U16(name), DEFAULT_CHARSET, &known);
    available = known;
    if (!known) {
        SetStatus(FontFamilyNotFound);
    }
}

BOOL FontFamily::IsAvailable() const
{
    return available ? TRUE : FALSE;
}

Status FontFamily::GetFamilyName(LPWSTR out, LANGID) const
{
    // The caller's buffer must hold LF_FACESIZE characters: copying stops there and the last slot
    // is always set to 0, so a name longer than LF_FACESIZE - 1 characters is cut.
    if (out == nullptr) {
        return SetStatus(InvalidParameter);
    }
    for (size_t i = 0; i < name.size() && i < LF_FACESIZE; ++i) {
        out[i] = name[i];
    }
    out[LF_FACESIZE - 1] = 0;
    return Ok;
}

const FontFamily* FontFamily::GenericSansSerif()
{
    static const WCHAR sans[] = {'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ' ', 'S',
                                 'a', 'n', 's', ' ', 'S', 'e', 'r', 'i', 'f', 0};
    // Built once on first call, so the started check in its constructor runs only then; a first
    // call before startup leaves this shared family failed.
    static FontFamily family(sans);
    return &family;
}

// Shared by the three Font constructors after their own null and started checks; available is set
// only when family, size and unit all pass, and GetLogFontW and GetHeight refuse or answer 0
// otherwise.
void Font::Init(const WCHAR* family, REAL size, INT fontStyle, Unit fontUnit)
{
    // The fields are filled even when a check below fails.
    familyName = Terminated(family);
    emSize = size;
    style = fontStyle;
    unit = fontUnit;
    bool known = false;
    HostFamily(U16(familyName), DEFAULT_CHARSET, &known);
    if (!known) {
        SetStatus(FontFamilyNotFound);
        return;
    }
    // A font size must be positive; the display unit is not a font unit.
    if (!(size > 0) || fontUnit == UnitDisplay) {
        SetStatus(InvalidParameter);
        return;
    }
    available = true;
}

Font::Font(const FontFamily* family, REAL size, INT fontStyle, Unit fontUnit)
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
        return;
    }
    // A family that was never found is rejected here as InvalidParameter rather than
    // FontFamilyNotFound.
    if (family == nullptr || !family->IsAvailable()) {
        SetStatus(InvalidParameter);
        return;
    }
    Init(family->HostName().data(), size, fontStyle, fontUnit);
}

Font::Font(const WCHAR* family, REAL size, INT fontStyle, Unit fontUnit, const FontCollection*)
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
        return;
    }
    if (family == nullptr) {
        SetStatus(InvalidParameter);
        return;
    }
    Init(family, size, fontStyle, fontUnit);
}

Font::Font(HDC, const LOGFONTW* logfont)
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
        return;
    }
    if (logfont == nullptr) {
        SetStatus(InvalidParameter);
        return;
    }
    // Weights of FW_BOLD and above count as bold; lighter ones such as semibold become regular.
    INT fontStyle =
        (logfont->lfWeight >= FW_BOLD ? FontStyleBold : 0) | (logfont->lfItalic ? FontStyleItalic : 0) |
        (logfont->lfUnderline ? FontStyleUnderline : 0) | (logfont->lfStrikeOut ? FontStyleStrikeout : 0);
    // Negative (character) and positive (cell) heights are both taken by magnitude as pixels, e.g.
    // -16 and 16 both give a 16-pixel em; 0, the GDI request for a default size, becomes 12
    // pixels.
    const LONG height = logfont->lfHeight < 0 ? -logfont->lfHeight : logfont->lfHeight;
    Init(logfont->lfFaceName, static_cast<REAL>(height == 0 ? 12 : height), fontStyle, UnitPixel);
}

// The em in pixels at 96 per inch, from the stored size and unit through EmPixels.
REAL Font::HostEmPixels() const
{
    return static_cast<REAL>(EmPixels(emSize, unit));
}

Status Font::GetLogFontW(const Graphics* g, LOGFONTW* logfontW) const
{
    if (g == nullptr || logfontW == nullptr) {
        return SetStatus(InvalidParameter);
    }
    if (!available) {
        return SetStatus(InvalidParameter);
    }
    *logfontW = LOGFONTW{};
    // The em in pixels of the graphics' resolution, as a character height.
    logfontW->lfHeight = -static_cast<LONG>(std::lround(HostEmPixels()));
    // A negative lfHeight asks GDI for a character height; 12 points give 16 pixels and so -16 on
    // the line above.
    logfontW->lfWeight = (style & FontStyleBold) ? FW_BOLD : FW_NORMAL;
    logfontW->lfItalic = (style & FontStyleItalic) ? 1 : 0;
    logfontW->lfUnderline = (style & FontStyleUnderline) ? 1 : 0;
    logfontW->lfStrikeOut = (style & FontStyleStrikeout) ? 1 : 0;
    logfontW->lfCharSet = DEFAULT_CHARSET;
    // Copies at most LF_FACESIZE - 1 characters, so the zeroed last slot stays the terminator.
    for (size_t i = 0; i < familyName.size() && i < LF_FACESIZE - 1; ++i) {
        logfontW->lfFaceName[i] = familyName[i];
    }
    return Ok;
}

Status Font::GetFamily(FontFamily* family) const
{
    if (family == nullptr) {
        return SetStatus(InvalidParameter);
    }
    *family = FontFamily(familyName.data());
    return Ok;
}

REAL Font::GetHeight(REAL dpi) const
{
    if (!available) {
        return 0;
    }
    FontRequest request;
    std::vector<WCHAR> nameCopy = familyName;
    request.family = HostFamily(U16(nameCopy), DEFAULT_CHARSET);
    // Scales the 96-per-inch em to the requested resolution, e.g. 12 points at 192 dpi ask for a
    // 32-pixel em; the answer is the face's height plus its external leading.
    request.emPixels = HostEmPixels() * dpi / 96.0;
    return static_cast<REAL>(MetricsOf(request).height + MetricsOf(request).externalLeading);
}

// ---- String formats ---------------------------------------------------------------------

StringFormat::StringFormat(INT formatFlags, LANGID) : flags(formatFlags)
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
    }
}

Status StringFormat::SetAlignment(StringAlignment align)
{
    // Only the three alignments from near to far are accepted; a value outside keeps the old one.
    if (align < StringAlignmentNear || align > StringAlignmentFar) {
        return SetStatus(InvalidParameter);
    }
    alignment = align;
    return Ok;
}

Status StringFormat::SetLineAlignment(StringAlignment align)
{
    if (align < StringAlignmentNear || align > StringAlignmentFar) {
        return SetStatus(InvalidParameter);
    }
    lineAlignment = align;
    return Ok;
}

Status StringFormat::SetTrimming(StringTrimming value)
{
    // Likewise trimming must lie between none and ellipsis path.
    if (value < StringTrimmingNone || value > StringTrimmingEllipsisPath) {
        return SetStatus(InvalidParameter);
    }
    trimming = value;
    return Ok;
}

Status StringFormat::SetFormatFlags(INT value)
{
    // Flags are stored unchecked; any bit pattern is accepted.
    flags = value;
    return Ok;
}

const StringFormat* StringFormat::GenericDefault()
{
    // Shared instance built on first call with default settings; its started check runs only at
    // that first call.
    static StringFormat format;
    return &format;
}

const StringFormat* StringFormat::GenericTypographic()
{
    // Built once with the no-clip and line-limit flags.
    static StringFormat format(StringFormatFlagsNoClip | StringFormatFlagsLineLimit);
    return &format;
}

// ---- Paths ------------------------------------------------------------------------------

GraphicsPath::GraphicsPath(FillMode mode) : fillMode(mode)
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
    }
}

// Returns the figure that additions go to, opening a new one when there is none yet or when
// StartFigure, CloseFigure or a polygon asked for it; that request is consumed here.
GraphicsPath::Figure& GraphicsPath::Current()
{
    if (startNew || figures.empty()) {
        figures.emplace_back();
        startNew = false;
    }
    return figures.back();
}

Status GraphicsPath::AddLine(REAL x1, REAL y1, REAL x2, REAL y2)
{
    // Both end points are appended to the open figure, so consecutive lines join into one polyline
    // within it.
    Figure& figure = Current();
    figure.points.emplace_back(x1, y1);
    figure.points.emplace_back(x2, y2);
    return Ok;
}

Status GraphicsPath::AddLines(const PointF* points, INT count)
{
    // At least one point is needed; the points are appended after any already in the open figure.
    if (points == nullptr || count < 1) {
        return SetStatus(InvalidParameter);
    }
    Figure& figure = Current();
    figure.points.insert(figure.points.end(), points, points + count);
    return Ok;
}

Status GraphicsPath::AddPolygon(const PointF* points, INT count)
{
    if (points == nullptr || count < 3) {
        return SetStatus(InvalidParameter);
    }
    // Set first so the polygon gets its own figure, since assign below would otherwise overwrite
    // the points of an open figure.
    startNew = true;
    Figure& figure = Current();
    figure.points.assign(points, points + count);
    figure.closed = true;
    // Set again so the next addition does not go into this closed polygon.
    startNew = true;
    return Ok;
}

Status GraphicsPath::AddRectangle(const RectF& rect)
{
    // Corners run clockwise on screen from the top left, e.g. rectangle (0, 0, 10, 5) gives (0,0),
    // (10,0), (10,5), (0,5).
    const PointF corners[] = {{rect.X, rect.Y},
                              {rect.X + rect.Width, rect.Y},
                              {rect.X + rect.Width, rect.Y + rect.Height},
                              {rect.X, rect.Y + rect.Height}};
    return AddPolygon(corners, 4);
}

Status GraphicsPath::AddEllipse(REAL x, REAL y, REAL width, REAL height)
{
    // A polygon of 64 sides is well within a pixel of the ellipse at the panel's sizes.
    PointF points[64];
    for (int i = 0; i < 64; ++i) {
        // Point i lies i/64 of a full turn round, starting at the right middle (x + width, y +
        // height / 2) for i = 0 and reaching the bottom middle at i = 16, as y grows downward.
        const double angle = i * 2 * M_PI / 64;
        points[i] = PointF(static_cast<REAL>(x + width / 2 * (1 + std::cos(angle))),
                           static_cast<REAL>(y + height / 2 * (1 + std::sin(angle))));
    }
    return AddPolygon(points, 64);
}

Status GraphicsPath::StartFigure()
{
    startNew = true;
    return Ok;
}

Status GraphicsPath::CloseFigure()
{
    // On an empty path this only requests a new figure for the next addition.
    if (!figures.empty()) {
        figures.back().closed = true;
    }
    startNew = true;
    return Ok;
}

INT GraphicsPath::GetPointCount() const
{
    INT count = 0;
    // Sums the points of all figures, closed or open.
    for (const Figure& figure : figures) {
        count += static_cast<INT>(figure.points.size());
    }
    return count;
}

Status GraphicsPath::SetFillMode(FillMode mode)
{
    fillMode = mode;
    return Ok;
}

// ---- Images -----------------------------------------------------------------------------

Image::Image() : data(std::make_unique<PlusImageData>())
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
    }
}

Image::~Image()
{
    // Balances the AddRef taken after a successful decode; an image that failed to load holds no
    // stream.
    if (data && data->stream != nullptr) {
        data->stream->Release();
    }
}

UINT Image::GetWidth()
{
    // Zero until a stream is decoded or a size is given.
    return static_cast<UINT>(data->surface.width);
}

UINT Image::GetHeight()
{
    return static_cast<UINT>(data->surface.height);
}

PixelFormat Image::GetPixelFormat()
{
    return data->format;
}

void Image::LoadFrom(IStream* stream)
{
    // A failure recorded earlier, such as GDI+ not being started, stops the load before the stream
    // is touched.
    if (lastResult != Ok) {
        return;
    }
    if (stream == nullptr) {
        SetStatus(InvalidParameter);
        return;
    }
    // Read the stream from its start to its end.
    LARGE_INTEGER zero{};
    // Seeking to the start means a stream left positioned elsewhere is still read whole.
    if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr))) {
        SetStatus(InvalidParameter);
        return;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[16384];
    // Reads 16 KiB at a time until a read returns no bytes; a failing read aborts with Win32Error
    // and drops what was read.
    for (;;) {
        ULONG got = 0;
        if (FAILED(stream->Read(buffer, sizeof buffer, &got))) {
            SetStatus(Win32Error);
            return;
        }
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    // PNG is the one codec here (the panel's images are all PNG).
    static const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Data shorter than the eight-byte signature or not starting with it is refused before any
    // decoding.
    if (bytes.size() < sizeof signature || !std::equal(signature, signature + 8, bytes.begin())) {
        SetStatus(UnknownImageFormat);
        return;
    }
    if (!Platform::DecodePng(bytes.data(), bytes.size(), data->surface)) {
        SetStatus(UnknownImageFormat);
        return;
    }
    // Colour type 2 (RGB) or 0 (grey) without transparency decodes opaque.
    const uint8_t colourType = bytes.size() > 25 ? bytes[25] : 6;
    data->format = (colourType == 2 || colourType == 0) ? PixelFormat24bppRGB : PixelFormat32bppARGB;
    // The stream is kept, with its own reference, only after a successful decode.
    stream->AddRef();
    data->stream = stream;
}

// The result is a Bitmap allocated with new even when loading failed; the caller checks its status
// and deletes it.
Image* Image::FromStream(IStream* stream, BOOL useEmbeddedColorManagement)
{
    return Bitmap::FromStream(stream, useEmbeddedColorManagement);
}

Bitmap::Bitmap(INT width, INT height, PixelFormat format)
{
    // The Image base constructor has already run and may have recorded that GDI+ is not started.
    if (lastResult != Ok) {
        return;
    }
    if (width <= 0 || height <= 0) {
        SetStatus(InvalidParameter);
        return;
    }
    data->surface.Resize(width, height);
    data->format = format;
}

Bitmap::Bitmap(IStream* stream, BOOL)
{
    LoadFrom(stream);
}

Bitmap* Bitmap::FromStream(IStream* stream, BOOL useEmbeddedColorManagement)
{
    return new Bitmap(stream, useEmbeddedColorManagement);
}

Status Bitmap::GetHBITMAP(const Color& colorBackground, HBITMAP* hbmReturn)
{
    if (hbmReturn == nullptr) {
        return SetStatus(InvalidParameter);
    }
    *hbmReturn = nullptr;
    // A zero width means no image was loaded or sized, so there is nothing to convert.
    if (data->surface.width == 0) {
        return SetStatus(InvalidParameter);
    }
    // The image over the background (premultiplied): a transparent background keeps the alpha.
    Platform::Surface composed(data->surface.width, data->surface.height);
    const ARGB bg = colorBackground.GetValue();
    // The background is premultiplied by its own alpha, e.g. 0x80FF0000 gives red (255 * 128 +
    // 127) / 255 = 128, so 0x80800000.
    const uint32_t ba = bg >> 24;
    uint32_t background = ba << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        background |= ((((bg >> shift) & 0xFF) * ba + 127) / 255) << shift;
    }
    for (int y = 0; y < composed.height; ++y) {
        for (int x = 0; x < composed.width; ++x) {
            const uint32_t s = data->surface.Row(y)[x];
            const uint32_t sa = s >> 24;
            uint32_t out = 0;
            // Source-over on premultiplied values for all four channels, alpha included: out =
            // source + background * (255 - source alpha) / 255, so an opaque pixel is kept as is
            // and a fully transparent one shows the background.
            for (int shift = 0; shift < 32; shift += 8) {
                const uint32_t d = (background >> shift) & 0xFF;
                out |= (((s >> shift) & 0xFF) + (d * (255 - sa) + 127) / 255) << shift;
            }
            composed.Row(y)[x] = out;
        }
    }
    // A bottom-up 32-bpp DIB section, as GDI+ makes it.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = composed.width;
    info.bmiHeader.biHeight = composed.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // A positive biHeight makes the section bottom-up, which the copy below accounts for.
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr) {
        return SetStatus(OutOfMemory);
    }
    // Image row y goes to DIB row height - 1 - y, e.g. in a 10-row image row 0 lands at offset 9 *
    // width * 4.
    for (int y = 0; y < composed.height; ++y) {
        memcpy(static_cast<uint8_t*>(bits) +
                   static_cast<size_t>(composed.height - 1 - y) * composed.width * 4,
               composed.Row(y), static_cast<size_t>(composed.width) * 4);
    }
    *hbmReturn = bitmap;
    return Ok;
}

Status Bitmap::GetPixel(INT x, INT y, Color* color)
{
    // Coordinates outside 0..width-1 and 0..height-1, or a null out pointer, are refused.
    if (color == nullptr || x < 0 || y < 0 || x >= data->surface.width || y >= data->surface.height) {
        return SetStatus(InvalidParameter);
    }
    // Answered un-premultiplied, as GDI+ gives ARGB.
    const uint32_t p = data->surface.Row(y)[x];
    const uint32_t a = p >> 24;
    auto channel = [&](int shift) {
        const uint32_t c = (p >> shift) & 0xFF;
        // Each channel is divided back by alpha with rounding and capped at 255, e.g. 0x80400000
        // gives red (64 * 255 + 64) / 128 = 128; zero alpha answers all channels 0.
        return static_cast<BYTE>(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
    };
    color->SetValue(Color::MakeARGB(static_cast<BYTE>(a), channel(16), channel(8), channel(0)));
    return Ok;
}

Status Bitmap::SetPixel(INT x, INT y, const Color& color)
{
    if (x < 0 || y < 0 || x >= data->surface.width || y >= data->surface.height) {
        return SetStatus(InvalidParameter);
    }
    const ARGB v = color.GetValue();
    const uint32_t a = v >> 24;
    uint32_t out = a << 24;
    // Stored premultiplied with rounding, the reverse of GetPixel, e.g. 0x80FF0000 becomes
    // 0x80800000 and reads back as 0x80FF0000.
    for (int shift = 0; shift < 24; shift += 8) {
        out |= ((((v >> shift) & 0xFF) * a + 127) / 255) << shift;
    }
    data->surface.Row(y)[x] = out;
    return Ok;
}

} // namespace Gdiplus
