// Bitmaps and icons made from a module's resources: LoadBitmapW, LoadImageW (IMAGE_BITMAP,
// IMAGE_ICON) and LoadIconW, over the drawing layer's DIB sections.
//
// A BITMAP resource is a DIB without its file header: a BITMAPINFOHEADER, the colour table (none
// for 24 and 32 bits) and the rows, bottom-up unless the height is negative. The drawing layer
// keeps 32-bpp bitmaps, so a 24-bpp resource becomes a 32-bpp DIB section of opaque pixels (its
// size is what the panel reads back). An icon is an RT_GROUP_ICON directory (6-byte header, then
// 14-byte entries: width, height, colours, reserved, planes, bit count, bytes, RT_ICON id) whose
// entries name RT_ICON images: a DIB of twice the icon's height (the colour rows, then a 1-bpp
// AND mask).
#include "Platform/Resources/IconHost.h"
#include "Platform/Resources/ResourcePrivate.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace Platform {
namespace {

struct DibHeader
{
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
};

bool ReadDibHeader(const BYTE* data, DWORD size, DibHeader* header)
{
    if (size < 40) {
        return false;
    }
    std::memcpy(&header->size, data, 4);
    std::memcpy(&header->width, data + 4, 4);
    std::memcpy(&header->height, data + 8, 4);
    std::memcpy(&header->planes, data + 12, 2);
    std::memcpy(&header->bitCount, data + 14, 2);
    std::memcpy(&header->compression, data + 16, 4);
    return header->size >= 40 && header->size <= size && header->width > 0 && header->width <= 0x4000 &&
           header->height != 0 && header->height >= -0x4000 && header->height <= 0x4000;
}

size_t Stride(int width, int bits)
{
    return ((size_t(width) * bits + 31) / 32) * 4;
}

// The colour of pixel (x, row) of a DIB's rows as 0x00RRGGBB, for 24 and 32 bits.
uint32_t DibPixel(const BYTE* rows, size_t stride, int bits, int x, int row)
{
    const BYTE* p = rows + stride * row + size_t(x) * (bits / 8);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (bits == 32 ? uint32_t(p[3]) << 24 : 0);
}

std::mutex iconsLock;
std::set<IconPixels*> icons;
std::map<std::pair<const ResourceRecord*, int>, IconPixels*> sharedIcons;

const ResourceRecord* FindBitmap(HINSTANCE instance, LPCWSTR name)
{
    return FindRecord(instance, RT_BITMAP, name, 0, false);
}

HBITMAP BitmapFromRecord(const ResourceRecord* record)
{
    DibHeader header;
    if (!ReadDibHeader(record->data, record->size, &header) || header.planes != 1 ||
        (header.bitCount != 24 && header.bitCount != 32) || header.compression != BI_RGB) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const int width = header.width;
    const int height = header.height < 0 ? -header.height : header.height;
    const size_t stride = Stride(width, header.bitCount);
    if (record->size - header.size < stride * height) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) {
        return nullptr;
    }
    const BYTE* rows = record->data + header.size;
    auto* out = static_cast<uint32_t*>(bits);
    for (int y = 0; y < height; ++y) {
        const int row = header.height > 0 ? height - 1 - y : y;
        for (int x = 0; x < width; ++x) {
            // A bitmap resource has no alpha: every pixel is opaque.
            out[size_t(y) * width + x] =
                (DibPixel(rows, stride, header.bitCount, x, row) & 0x00FFFFFF) | 0xFF000000;
        }
    }
    return bitmap;
}

// The RT_ICON image of the group whose size is nearest the one asked for (the first on a tie).
const ResourceRecord* PickIconImage(HINSTANCE instance, LPCWSTR name, int size)
{
    const ResourceRecord* group = FindRecord(instance, RT_GROUP_ICON, name, 0, false);
    if (!group) {
        return nullptr;
    }
    const BYTE* p = group->data;
    uint16_t type = 0, count = 0;
    if (group->size >= 6) {
        std::memcpy(&type, p + 2, 2);
        std::memcpy(&count, p + 4, 2);
    }
    if (type != 1 || count == 0 || group->size < 6u + 14u * count) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    int best = -1, bestDistance = 0;
    for (int i = 0; i < count; ++i) {
        const int width = p[6 + 14 * i] ? p[6 + 14 * i] : 256;
        const int distance = width > size ? width - size : size - width;
        if (best < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    uint16_t id;
    std::memcpy(&id, p + 6 + 14 * best + 12, 2);
    return FindRecord(instance, RT_ICON, MAKEINTRESOURCEW(id), group->language, true);
}

std::unique_ptr<IconPixels> IconFromRecord(const ResourceRecord* record)
{
    DibHeader header;
    if (!ReadDibHeader(record->data, record->size, &header) || header.height <= 0 || header.height % 2 != 0 ||
        (header.bitCount != 24 && header.bitCount != 32) || header.compression != BI_RGB) {
        return nullptr;
    }
    const int width = header.width;
    const int height = header.height / 2;
    const size_t stride = Stride(width, header.bitCount);
    const size_t maskStride = Stride(width, 1);
    if (record->size - header.size < stride * height + maskStride * height) {
        return nullptr;
    }
    const BYTE* rows = record->data + header.size;
    const BYTE* mask = rows + stride * height;
    auto icon = std::make_unique<IconPixels>();
    icon->width = width;
    icon->height = height;
    icon->bgra.resize(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const int row = height - 1 - y;
        for (int x = 0; x < width; ++x) {
            const uint32_t pixel = DibPixel(rows, stride, header.bitCount, x, row);
            uint32_t alpha = header.bitCount == 32 ? pixel >> 24 : 255;
            if (header.bitCount != 32 && (mask[maskStride * row + x / 8] & (0x80 >> (x % 8)))) {
                alpha = 0;
            }
            // Premultiply: the drawing layer blends with premultiplied alpha.
            const uint32_t b = (pixel & 0xFF) * alpha / 255;
            const uint32_t g = ((pixel >> 8) & 0xFF) * alpha / 255;
            const uint32_t r = ((pixel >> 16) & 0xFF) * alpha / 255;
            icon->bgra[size_t(y) * width + x] = b | (g << 8) | (r << 16) | (alpha << 24);
        }
    }
    return icon;
}

HICON LoadIconImage(HINSTANCE instance, LPCWSTR name, int size, bool shared)
{
    const ResourceRecord* record = PickIconImage(instance, name, size);
    if (!record) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(iconsLock);
    if (shared) {
        auto found = sharedIcons.find({record, size});
        if (found != sharedIcons.end()) {
            return reinterpret_cast<HICON>(found->second);
        }
    }
    std::unique_ptr<IconPixels> icon = IconFromRecord(record);
    if (!icon) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    IconPixels* raw = icon.release();
    icons.insert(raw);
    if (shared) {
        sharedIcons[{record, size}] = raw;
    }
    return reinterpret_cast<HICON>(raw);
}

} // namespace

void ForgetModuleIcons(const std::vector<ResourceRecord>& records)
{
    if (records.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(iconsLock);
    for (auto it = sharedIcons.begin(); it != sharedIcons.end();) {
        const ResourceRecord* record = it->first.first;
        if (record >= records.data() && record < records.data() + records.size()) {
            icons.erase(it->second);
            delete it->second;
            it = sharedIcons.erase(it);
        } else {
            ++it;
        }
    }
}

const IconPixels* FindIcon(HICON hIcon)
{
    auto* icon = reinterpret_cast<IconPixels*>(hIcon);
    std::lock_guard<std::mutex> guard(iconsLock);
    return icons.count(icon) ? icon : nullptr;
}

} // namespace Platform

// The system's standard icon size (SM_CXICON), at 96 DPI.
static constexpr int StandardIconSize = 32;

HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName)
{
    const Platform::ResourceRecord* record = Platform::FindBitmap(hInstance, lpBitmapName);
    return record ? Platform::BitmapFromRecord(record) : nullptr;
}

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName)
{
    // Icons of LoadIconW are shared: loading the same one again answers the same handle.
    return Platform::LoadIconImage(hInstance, lpIconName, StandardIconSize, true);
}

HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad)
{
    if (fuLoad & LR_LOADFROMFILE) {
        // Images from files are not served: the panel loads only its own resources.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    switch (type) {
    case IMAGE_BITMAP: {
        const Platform::ResourceRecord* record = Platform::FindBitmap(hInst, name);
        return record ? Platform::BitmapFromRecord(record) : nullptr;
    }
    case IMAGE_ICON: {
        const int size = cx > 0 ? cx : (cy > 0 ? cy : StandardIconSize);
        return Platform::LoadIconImage(hInst, name, size, (fuLoad & LR_SHARED) != 0);
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

BOOL DestroyIcon(HICON hIcon)
{
    auto* icon = reinterpret_cast<Platform::IconPixels*>(hIcon);
    std::lock_guard<std::mutex> guard(Platform::iconsLock);
    if (!Platform::icons.count(icon)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (const auto& entry : Platform::sharedIcons) {
        if (entry.second == icon) {
            // A shared icon stays with its module; destroying it does nothing.
            return TRUE;
        }
    }
    Platform::icons.erase(icon);
    delete icon;
    return TRUE;
}
