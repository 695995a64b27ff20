// The font map (docs/drawing.md lists it) and text measurement with cairo's fontconfig fonts.
#include "Platform/Gdi/FontMap.h"

#include <fontconfig/fontconfig.h>

#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

namespace Platform::Gdi {
namespace {

const char* const kSans = "Liberation Sans";
const char* const kSerif = "Liberation Serif";
const char* const kMono = "Liberation Mono";
const char* const kJapanese = "Noto Sans CJK JP";

// Windows face (lower case ASCII) -> host family. Liberation's faces keep the metrics of the
// Windows faces they stand for; the dialog and UI faces map to the sans face.
struct FaceEntry
{
    const char* windowsFace;
    const char* hostFamily;
};
// Compared with == against Lower's output, so every key must be lower-case ASCII; "MS Shell Dlg 2"
// needs its own entry because matching is exact.
const FaceEntry kFaces[] = {
    {"arial", kSans},
    {"helvetica", kSans},
    {"microsoft sans serif", kSans},
    {"ms sans serif", kSans},
    {"ms shell dlg", kSans},
    {"ms shell dlg 2", kSans},
    {"tahoma", kSans},
    {"segoe ui", kSans},
    {"verdana", kSans},
    {"system", kSans},
    {"times new roman", kSerif},
    {"times", kSerif},
    {"courier new", kMono},
    {"courier", kMono},
    {"consolas", kMono},
    {"lucida console", kMono},
    {"fixedsys", kMono},
    {"terminal", kMono},
    {"ms ui gothic", kJapanese},
    {"ms gothic", kJapanese},
    {"ms pgothic", kJapanese},
    {"meiryo", kJapanese},
    {"meiryo ui", kJapanese},
    {"yu gothic", kJapanese},
    {"yu gothic ui", kJapanese},
};

// ASCII letters are lowered and other ASCII is kept, but any unit at or above 0x80 becomes '?', so
// a non-ASCII face name never matches a table entry.
std::string Lower(const std::u16string& face)
{
    std::string out;
    for (char16_t c : face) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('?');
        }
    }
    return out;
}

// At exit, cairo's font caches and fontconfig's configuration are released, so that the leak
// checker sees only what the program itself leaks.
struct FontLibraries
{
    ~FontLibraries()
    {
        cairo_debug_reset_static_data();
        FcFini();
    }
};

cairo_scaled_font_t* MakeScaledFont(const FontRequest& request);

void ReleaseFontLibrariesAtExit()
{
    // A function-local static is built on the first call; statics are destroyed in reverse order
    // of construction, so anything built after this is torn down before cairo and fontconfig are
    // reset.
    static FontLibraries libraries;
}

// Scaled fonts by family, size and style: making one asks fontconfig, which is slow, and text
// calls measure the same font many times. The answer holds its own reference.
cairo_scaled_font_t* ScaledFont(const FontRequest& request)
{
    // Runs before the cache below is first built, so at exit the cache destroys its fonts before
    // cairo's static data is reset.
    ReleaseFontLibrariesAtExit();
    using Key = std::tuple<std::string, double, bool, bool, bool>;
    // Made after FontLibraries, so released before cairo's caches are.
    struct Cache : std::map<Key, cairo_scaled_font_t*>
    {
        ~Cache()
        {
            for (auto& entry : *this) {
                cairo_scaled_font_destroy(entry.second);
            }
        }
    };
    static std::mutex lock;
    static Cache cache;
    // Underline and strike-out are not in the key because ShowText draws them as rectangles;
    // requests that differ only in those share one font.
    const Key key{request.family, request.emPixels, request.bold, request.italic, request.antialias};
    std::lock_guard<std::mutex> guard(lock);
    auto it = cache.find(key);
    if (it != cache.end()) {
        // The caller gets a reference of its own to release; the cache keeps the one from
        // creation.
        return cairo_scaled_font_reference(it->second);
    }
    // Fonts at many sizes are rare; a full cache starts again rather than growing without end.
    if (cache.size() >= 256) {
        for (auto& entry : cache) {
            cairo_scaled_font_destroy(entry.second);
        }
        cache.clear();
    }
    // Made while the lock is held, so two threads asking for the same new key never both insert
    // it.
    cairo_scaled_font_t* font = MakeScaledFont(request);
    cache.emplace(key, font);
    return cairo_scaled_font_reference(font);
}

cairo_scaled_font_t* MakeScaledFont(const FontRequest& request)
{
    cairo_font_face_t* face = cairo_toy_font_face_create(
        request.family.c_str(), request.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
        request.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_matrix_t matrix;
    // Scaled by the em size with an identity transform, so sizes are device pixels.
    cairo_matrix_init_scale(&matrix, request.emPixels, request.emPixels);
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    cairo_font_options_t* options = cairo_font_options_create();
    // Whole-pixel advances keep measurements stable between measuring and drawing.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_font_options_set_antialias(options,
                                     request.antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_scaled_font_t* font = cairo_scaled_font_create(face, &matrix, &identity, options);
    cairo_font_options_destroy(options);
    cairo_font_face_destroy(face);
    return font;
}

} // namespace

// Exact, case-insensitive lookup: "Segoe UI" gives the sans family with known true; an unknown
// name gives false, then the Japanese family for SHIFTJIS_CHARSET and the sans family otherwise.
std::string HostFamily(const std::u16string& face, BYTE charset, bool* known)
{
    ReleaseFontLibrariesAtExit();
    const std::string lower = Lower(face);
    for (const FaceEntry& entry : kFaces) {
        if (lower == entry.windowsFace) {
            if (known != nullptr) {
                *known = true;
            }
            return entry.hostFamily;
        }
    }
    if (known != nullptr) {
        *known = false;
    }
    // The font mapper's substitute: the Japanese face for that character set, else the sans face.
    return charset == SHIFTJIS_CHARSET ? kJapanese : kSans;
}

bool HasCjk(const std::u16string& text)
{
    for (char16_t c : text) {
        // Any one unit in the CJK blocks from 0x2E80 to 0x9FFF (kana included), the compatibility
        // ideographs, or the half- and full-width forms makes the whole text use the Japanese
        // face.
        if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF)) {
            return true;
        }
    }
    return false;
}

FontRequest SpecOf(const LOGFONTW& log, const std::u16string& text)
{
    FontRequest request;
    std::u16string face;
    // The face is read up to its terminator, but never past LF_FACESIZE units.
    for (int i = 0; i < LF_FACESIZE && log.lfFaceName[i] != 0; ++i) {
        face.push_back(static_cast<char16_t>(log.lfFaceName[i]));
    }
    request.family = HasCjk(text) ? kJapanese : HostFamily(face, log.lfCharSet);
    // Weights from FW_SEMIBOLD up count as bold.
    request.bold = log.lfWeight >= FW_SEMIBOLD;
    request.italic = log.lfItalic != 0;
    request.underline = log.lfUnderline != 0;
    request.strikeOut = log.lfStrikeOut != 0;
    request.antialias = log.lfQuality != 3; // NONANTIALIASED_QUALITY
    if (log.lfHeight < 0) {
        request.emPixels = -log.lfHeight;
    } else if (log.lfHeight > 0) {
        // A positive height is the cell (ascent + descent): find the em that gives it.
        FontRequest unit = request;
        unit.emPixels = 100;
        cairo_scaled_font_t* font = ScaledFont(unit);
        cairo_font_extents_t extents;
        cairo_scaled_font_extents(font, &extents);
        cairo_scaled_font_destroy(font);
        const double cell = extents.ascent + extents.descent;
        // The cell at em 100 scales linearly: if it measures 115 px, a height of 23 gives 23 × 100
        // / 115 = 20, rounded to em 20; a zero cell falls back to the height itself.
        request.emPixels = cell > 0 ? std::floor(log.lfHeight * 100.0 / cell + 0.5) : log.lfHeight;
    } else {
        request.emPixels = 12; // the mapper's default height
    }
    return request;
}

FontMetrics MetricsOf(const FontRequest& request)
{
    cairo_scaled_font_t* font = ScaledFont(request);
    cairo_font_extents_t extents;
    cairo_scaled_font_extents(font, &extents);
    cairo_text_extents_t x;
    cairo_scaled_font_text_extents(font, "x", &x);
    cairo_scaled_font_destroy(font);
    FontMetrics metrics;
    // Ascent and descent round up: 18.1 and 4.2 give 19 and 5, height 24, and at em 20 an internal
    // leading of 4; the leadings are clamped at 0, and the average width is the advance of 'x'.
    metrics.ascent = static_cast<int>(std::ceil(extents.ascent));
    metrics.descent = static_cast<int>(std::ceil(extents.descent));
    metrics.height = metrics.ascent + metrics.descent;
    metrics.internalLeading = std::max(0, metrics.height - static_cast<int>(std::lround(request.emPixels)));
    metrics.externalLeading = std::max(0, static_cast<int>(std::lround(extents.height)) - metrics.height);
    metrics.averageWidth = static_cast<int>(std::lround(x.x_advance));
    metrics.maxWidth = static_cast<int>(std::lround(extents.max_x_advance));
    return metrics;
}

int TextWidth(const FontRequest& request, const std::u16string& text)
{
    // Empty text measures 0 without touching the font cache.
    if (text.empty()) {
        return 0;
    }
    cairo_scaled_font_t* font = ScaledFont(request);
    cairo_text_extents_t extents;
    const std::string utf8 = ToUtf8(text);
    cairo_scaled_font_text_extents(font, utf8.c_str(), &extents);
    cairo_scaled_font_destroy(font);
    return static_cast<int>(std::lround(extents.x_advance));
}

void SelectFont(cairo_t* cr, const FontRequest& request)
{
    cairo_scaled_font_t* font = ScaledFont(request);
    // The cairo context takes its own reference, so ours is released at once.
    cairo_set_scaled_font(cr, font);
    cairo_scaled_font_destroy(font);
}

void ShowText(cairo_t* cr, const FontRequest& request, const std::u16string& text, double x, double y)
{
    if (text.empty()) {
        return;
    }
    SelectFont(cr, request);
    const std::string utf8 = ToUtf8(text);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, utf8.c_str());
    // The lines span the text's advance width, measured with the same cached font used for
    // drawing.
    const double width = TextWidth(request, text);
    // Underline and strike-out as lines one pixel high for every 14 pixels of em.
    const double thickness = std::max(1.0, std::floor(request.emPixels / 14.0));
    if (request.underline) {
        cairo_rectangle(cr, x, y + std::max(1.0, std::floor(request.emPixels / 10.0)), width, thickness);
        cairo_fill(cr);
    }
    if (request.strikeOut) {
        cairo_rectangle(cr, x, y - std::floor(request.emPixels * 0.3), width, thickness);
        cairo_fill(cr);
    }
}

std::string ToUtf8(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // A valid pair is combined: D83D DE00 gives 0x1F600, then written as F0 9F 98 80; an
            // unpaired surrogate becomes U+FFFD.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD; // a lone surrogate
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string FromWide(const WCHAR* text, int length)
{
    std::u16string out;
    if (text == nullptr) {
        return out;
    }
    // With a negative length the copy stops at the terminator; otherwise exactly length units are
    // copied, zeros included.
    for (int i = 0; length < 0 ? text[i] != 0 : i < length; ++i) {
        out.push_back(static_cast<char16_t>(text[i]));
    }
    return out;
}

} // namespace Platform::Gdi
