// The panel's images: every PNG resource decodes (libpng) with the size, colour type and grid the
// panel's code cuts it by; the signal-flow bitmap and the icons have the sizes the code expects.
#include "Tests/Resources/PanelResources.h"
#include "DrvProp3/resource.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace ResourceTest {
namespace {

using ImageResources = PanelResources;

// The result of Decode. ok is true only when both libpng stages succeed. alpha tells whether the
// file itself carries alpha, while rgba always holds 4 bytes per pixel, rows packed top to bottom.
struct Decoded
{
    bool ok = false;
    unsigned width = 0;
    unsigned height = 0;
    bool alpha = false;
    std::vector<unsigned char> rgba;
};

// Uses libpng's simplified API. The png_image must be zeroed with its version set before the begin
// call reads the header; if that call fails, width and height stay 0.
Decoded Decode(const void* bytes, size_t size)
{
    Decoded out;
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes, size)) {
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    // Taken before format is overwritten, because that field then describes the output rather than
    // the file.
    out.alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Asking for RGBA makes libpng give images without alpha an opaque alpha of 255, so every
    // image shares one pixel layout.
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE uses the format just set: width * height * 4 bytes, for example 2080 * 32 * 4
    // for the knob.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed at width * 4 bytes; RGBA output needs no background and
    // no colormap.
    out.ok = png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) != 0;
    return out;
}

// Returns the locked bytes of a resource of the given type in the running module and writes its
// size. If the resource is missing, it returns null and leaves *size untouched.
const unsigned char* Resource(LPCWSTR type, UINT id, DWORD* size)
{
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (!found) {
        return nullptr;
    }
    *size = SizeofResource(nullptr, found);
    return static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, found)));
}

// For each PNG, checks the exact size, whether the file has alpha, a grid that divides it evenly,
// and that no cell is fully transparent. Images without alpha decode with alpha 255, so the
// empty-cell check only bites for those with alpha.
TEST_F(ImageResources, EveryPngHasItsSizeColourTypeAndGrid)
{
    struct Case
    {
        UINT id;
        unsigned width, height;
        bool alpha;
        unsigned columns, rows;
    };
    const Case cases[] = {
        {IDP_DISP_FREQ, 67, 88, false, 1, 8},     {IDP_BTN_COMP, 48, 84, true, 2, 4},
        {IDP_BTN_FREQ, 17, 28, true, 1, 2},       {IDP_BTN_SWITCH, 48, 84, true, 2, 4},
        {IDP_COMP_OVER_ON, 71, 71, true, 1, 1},   {IDP_COMP_OVER_OFF, 71, 71, true, 1, 1},
        {IDP_COMP_BACK_OFF, 71, 71, false, 1, 1}, {IDP_COMP_BACK_ON, 71, 71, false, 1, 1},
        {IDP_COMP_TOP, 71, 71, true, 1, 1},       {IDP_KNOB, 2080, 32, true, 65, 1},
        {IDP_METER_GR, 14, 73, false, 2, 1},      {IDP_METER_MIX, 14, 87, false, 2, 1},
        {IDP_LAMP, 14, 5, false, 2, 1},           {IDP_METER_CH, 14, 73, false, 2, 1},
        {IDP_PANEL_MIXER, 580, 400, false, 1, 1}, {IDP_PANEL_NODEV, 580, 400, false, 1, 1},
        {IDP_DISP_CLOCK, 77, 44, false, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PNG " << c.id);
        DWORD size = 0;
        const unsigned char* bytes = Resource(L"PNG_0420", c.id, &size);
        ASSERT_NE(bytes, nullptr);
        Decoded image = Decode(bytes, size);
        ASSERT_TRUE(image.ok);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.alpha, c.alpha);
        EXPECT_EQ(image.width % c.columns, 0u);
        EXPECT_EQ(image.height % c.rows, 0u);
        // Each cell is drawn: no cell of a grid is left empty (fully transparent).
        const unsigned cw = image.width / c.columns, ch = image.height / c.rows;
        for (unsigned cell = 0; cell < c.columns * c.rows; ++cell) {
            // Cells run left to right, then down. For IDP_BTN_COMP, 48 x 84 in 2 columns and 4
            // rows gives cells of 24 x 21, and cell 3 starts at x 24, y 21.
            const unsigned x0 = (cell % c.columns) * cw, y0 = (cell / c.columns) * ch;
            unsigned visible = 0;
            for (unsigned y = y0; y < y0 + ch; ++y) {
                for (unsigned x = x0; x < x0 + cw; ++x) {
                    // Byte 3 of each 4-byte pixel is alpha.
                    visible += image.rgba[(size_t(y) * image.width + x) * 4 + 3] != 0;
                }
            }
            EXPECT_GT(visible, 0u) << "cell " << cell;
        }
    }
}

// Fraction of pixels with alpha below 255.
double SeeThrough(const Decoded& image)
{
    size_t count = 0;
    // Starts at 3 and steps by 4, so it visits only the alpha bytes.
    for (size_t i = 3; i < image.rgba.size(); i += 4) {
        count += image.rgba[i] < 255;
    }
    return double(count) / double(image.width * image.height);
}

TEST_F(ImageResources, SpritesLetTheBackgroundShowThrough)
{
    struct Case
    {
        UINT id;
        double minimum; // the share of pixels that must not be opaque
    };
    // The compressor overlays lie over the curve, so they are mostly transparent; the knob and
    // button cells are round or rounded, so their corners are.
    const Case cases[] = {{IDP_COMP_OVER_ON, 0.9}, {IDP_COMP_TOP, 0.8},    {IDP_KNOB, 0.2},
                          {IDP_BTN_COMP, 0.05},    {IDP_BTN_SWITCH, 0.05}, {IDP_BTN_FREQ, 0.05}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PNG " << c.id);
        DWORD size = 0;
        const unsigned char* bytes = Resource(L"PNG_0420", c.id, &size);
        ASSERT_NE(bytes, nullptr);
        Decoded image = Decode(bytes, size);
        ASSERT_TRUE(image.ok);
        EXPECT_GE(SeeThrough(image), c.minimum);
    }
}

TEST_F(ImageResources, KnobFramesTurnFromMinimumToMaximum)
{
    DWORD size = 0;
    const unsigned char* bytes = Resource(L"PNG_0420", IDP_KNOB, &size);
    ASSERT_NE(bytes, nullptr);
    Decoded image = Decode(bytes, size);
    ASSERT_TRUE(image.ok);
    // Consecutive frames differ (the pointer moves), and frame 64 starts at x = 2048.
    auto frame = [&](unsigned f) {
        std::vector<unsigned char> cell;
        for (unsigned y = 0; y < 32; ++y) {
            // Frame f covers columns f * 32 through f * 32 + 31 of each row. Its 32 rows of 128
            // bytes are copied one after another into one buffer.
            const unsigned char* row = &image.rgba[(size_t(y) * image.width + f * 32) * 4];
            cell.insert(cell.end(), row, row + 32 * 4);
        }
        return cell;
    };
    // Compares each of frames 1 to 64 with the frame before it, so two equal neighbours anywhere
    // in the strip fail.
    for (unsigned f = 1; f < 65; ++f) {
        EXPECT_NE(frame(f), frame(f - 1)) << "frame " << f;
    }
    // 65 frames of 32 pixels make a width of 2080, so the last frame starts at 2080 - 32.
    EXPECT_EQ(image.width - 32, 2048u);
}

TEST_F(ImageResources, SignalFlowBitmapIs24BitsAt797By349)
{
    DWORD size = 0;
    const unsigned char* bytes = Resource(RT_BITMAP, IDB_SIGNAL_FLOW, &size);
    ASSERT_NE(bytes, nullptr);
    // A BITMAP resource is the file without its 14-byte file header: BITMAPINFOHEADER first.
    ASSERT_GE(size, 40u);
    int32_t width, height;
    uint16_t bits;
    uint32_t headerSize;
    // BITMAPINFOHEADER offsets: biSize at 0, biWidth at 4, biHeight at 8, biPlanes at 12,
    // biBitCount at 14. A positive height means bottom-up rows.
    std::memcpy(&headerSize, bytes, 4);
    std::memcpy(&width, bytes + 4, 4);
    std::memcpy(&height, bytes + 8, 4);
    std::memcpy(&bits, bytes + 14, 2);
    EXPECT_EQ(headerSize, 40u);
    EXPECT_EQ(width, 797);
    EXPECT_EQ(height, 349);
    EXPECT_EQ(bits, 24);
    // Rows are padded to 2392 bytes, so the pixels need 2392 * 349 = 834808 bytes after the
    // 40-byte header, 834848 bytes in all.
    const DWORD stride = (797 * 3 + 3) & ~3u;
    EXPECT_GE(size, 40 + stride * 349);
}

TEST_F(ImageResources, IconGroupsHoldThreeSizes)
{
    for (UINT group : {UINT(IDR_MAINFRAME), UINT(IDI_DOCUMENT)}) {
        SCOPED_TRACE(testing::Message() << "icon group " << group);
        DWORD size = 0;
        const unsigned char* bytes = Resource(RT_GROUP_ICON, group, &size);
        ASSERT_NE(bytes, nullptr);
        // The group directory: reserved, type 1, count; then 14-byte entries naming RT_ICON ids.
        ASSERT_GE(size, 6u);
        // Each 14-byte entry holds the width and height in its first two bytes and the RT_ICON id
        // at offset 12.
        uint16_t type, count;
        std::memcpy(&type, bytes + 2, 2);
        std::memcpy(&count, bytes + 4, 2);
        EXPECT_EQ(type, 1);
        ASSERT_EQ(count, 3);
        ASSERT_GE(size, 6u + 14u * count);
        // The entries must come in this order, smallest first.
        const unsigned sizes[] = {16, 32, 48};
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char* entry = bytes + 6 + 14 * i;
            EXPECT_EQ(entry[0], sizes[i]);
            EXPECT_EQ(entry[1], sizes[i]);
            uint16_t iconId;
            std::memcpy(&iconId, entry + 12, 2);
            DWORD imageSize = 0;
            EXPECT_NE(Resource(RT_ICON, iconId, &imageSize), nullptr);
            // Each image's data must be larger than its pixels alone at 4 bytes each, for example
            // 16 * 16 * 4 = 1024 bytes.
            EXPECT_GT(imageSize, sizes[i] * sizes[i] * 4);
        }
    }
}

} // namespace
} // namespace ResourceTest
