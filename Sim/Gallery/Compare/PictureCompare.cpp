// Compares a committed picture with the one drawn now, pixel by pixel, and says how they differ:
//   picture_compare [--tolerance N] [--allow M] <committed.png> <drawn.png> [difference.png]
// A pixel differs when one of its colour channels differs by more than N (default 0); the pictures
// match when their sizes are equal and at most M pixels differ (default 0). Exit status 0 when they
// match, 1 when they differ (a line on standard output says how), 2 when a file cannot be read.
// With a third file, a difference picture is written: the committed picture faded, each differing
// pixel in red.
#include "Platform/Gdi/SurfaceHost.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Channel(uint32_t pixel, int shift)
{
    return static_cast<int>((pixel >> shift) & 0xFF);
}

int Distance(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        most = std::max(most, std::abs(Channel(a, shift) - Channel(b, shift)));
    }
    return most;
}

bool Number(const char* text, long* value)
{
    char* end = nullptr;
    *value = std::strtol(text, &end, 10);
    return end != text && *end == 0 && *value >= 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: picture_compare [--tolerance N] [--allow M] <committed.png> <drawn.png> "
                         "[difference.png]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    long tolerance = 0;
    long allowed = 0;
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        std::string option = argv[arg];
        long* value = option == "--tolerance" ? &tolerance : option == "--allow" ? &allowed : nullptr;
        if (!value || !Number(argv[arg + 1], value)) {
            return Usage();
        }
    }
    if (argc - arg != 2 && argc - arg != 3) {
        return Usage();
    }
    const std::string committedPath = argv[arg];
    const std::string drawnPath = argv[arg + 1];
    Platform::Surface committed;
    Platform::Surface drawn;
    if (!Platform::LoadPng(committedPath, committed)) {
        std::fprintf(stderr, "picture_compare: cannot read %s\n", committedPath.c_str());
        return 2;
    }
    if (!Platform::LoadPng(drawnPath, drawn)) {
        std::fprintf(stderr, "picture_compare: cannot read %s\n", drawnPath.c_str());
        return 2;
    }
    if (committed.width != drawn.width || committed.height != drawn.height) {
        std::printf("size %dx%d, drawn now %dx%d\n", committed.width, committed.height, drawn.width,
                    drawn.height);
        return 1;
    }
    long differing = 0;
    int largest = 0;
    RECT bounds{committed.width, committed.height, 0, 0};
    Platform::Surface difference(committed.width, committed.height);
    for (int y = 0; y < committed.height; ++y) {
        for (int x = 0; x < committed.width; ++x) {
            const uint32_t a = committed.Pixel(x, y);
            const uint32_t b = drawn.Pixel(x, y);
            const int distance = Distance(a, b);
            largest = std::max(largest, distance);
            if (distance > tolerance) {
                ++differing;
                bounds = {std::min<LONG>(bounds.left, x), std::min<LONG>(bounds.top, y),
                          std::max<LONG>(bounds.right, x + 1), std::max<LONG>(bounds.bottom, y + 1)};
                difference.SetPixel(x, y, 0xFFFF0000u);
            } else {
                // The committed picture at a quarter of its contrast, over white.
                uint32_t faded = 0xFF000000u;
                for (int shift = 0; shift <= 16; shift += 8) {
                    faded |= static_cast<uint32_t>(191 + Channel(a, shift) / 4) << shift;
                }
                difference.SetPixel(x, y, faded);
            }
        }
    }
    if (argc - arg == 3 && differing > 0) {
        Platform::SavePng(difference, argv[arg + 2]);
    }
    if (differing > allowed) {
        std::printf("%ld pixels differ (by up to %d in a channel), within x %ld-%ld, y %ld-%ld\n", differing,
                    largest, static_cast<long>(bounds.left), static_cast<long>(bounds.right - 1),
                    static_cast<long>(bounds.top), static_cast<long>(bounds.bottom - 1));
        return 1;
    }
    return 0;
}
