// A region as GDI keeps it: a set of pixels made of non-overlapping rectangles (right and bottom
// edges exclusive).
#pragma once

#include "Platform/Win32/Windows.h"

#include <vector>

namespace Platform::Gdi {

class Region
{
public:
    Region() = default;
    explicit Region(const RECT& rect);

    bool Empty() const { return rects_.empty(); }
    const std::vector<RECT>& Rects() const { return rects_; }
    RECT Box() const;
    // NULLREGION, SIMPLEREGION or COMPLEXREGION.
    int Complexity() const;
    bool Contains(int x, int y) const;
    bool Intersects(const RECT& rect) const;
    void Offset(int dx, int dy);

    // mode: RGN_AND, RGN_OR, RGN_XOR, RGN_DIFF.
    static Region Combine(const Region& a, const Region& b, int mode);
    bool operator==(const Region& other) const;

private:
    std::vector<RECT> rects_; // in rows of equal top and bottom, sorted, merged
};

bool RectEmpty(const RECT& r);
RECT IntersectRects(const RECT& a, const RECT& b);

} // namespace Platform::Gdi
