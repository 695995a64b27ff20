// Regions combined on the grid of their edges: every cell between two neighbouring x edges and
// two neighbouring y edges is wholly inside or outside each operand, so the result is exact.
#include "Platform/Gdi/Region.h"

#include "Platform/Win32/WinGdi.h"

#include <algorithm>

namespace Platform::Gdi {

// Half-open edges, so a rectangle with zero or negative width or height holds no pixels.
bool RectEmpty(const RECT& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

RECT IntersectRects(const RECT& a, const RECT& b)
{
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (RectEmpty(r)) {
        // Disjoint inputs all give the same zero rectangle, so results compare equal.
        return RECT{0, 0, 0, 0};
    }
    return r;
}

Region::Region(const RECT& rect)
{
    // An empty rectangle makes an empty region rather than one with a degenerate entry.
    if (!RectEmpty(rect)) {
        rects_.push_back(rect);
    }
}

RECT Region::Box() const
{
    // An empty region has the zero rectangle as its box.
    if (rects_.empty()) {
        return RECT{0, 0, 0, 0};
    }
    RECT box = rects_.front();
    for (const RECT& r : rects_) {
        box.left = std::min(box.left, r.left);
        box.top = std::min(box.top, r.top);
        box.right = std::max(box.right, r.right);
        box.bottom = std::max(box.bottom, r.bottom);
    }
    return box;
}

int Region::Complexity() const
{
    if (rects_.empty()) {
        return NULLREGION;
    }
    return rects_.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// Right and bottom edges are exclusive, as in every rectangle of the region.
bool Region::Contains(int x, int y) const
{
    for (const RECT& r : rects_) {
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
            return true;
        }
    }
    return false;
}

bool Region::Intersects(const RECT& rect) const
{
    for (const RECT& r : rects_) {
        if (!RectEmpty(IntersectRects(r, rect))) {
            return true;
        }
    }
    return false;
}

void Region::Offset(int dx, int dy)
{
    for (RECT& r : rects_) {
        r.left += dx;
        r.right += dx;
        r.top += dy;
        r.bottom += dy;
    }
}

// Each grid cell is tested only at its top-left corner, which is exact because no operand edge
// falls inside a cell. Example: a={0,0,10,10} and b={5,0,15,10} give xs={0,5,10,15} and ys={0,10};
// with RGN_XOR, [0,5) is in a only, [5,10) is in both and [10,15) is in b only, so the band holds
// two rectangles.
Region Region::Combine(const Region& a, const Region& b, int mode)
{
    std::vector<LONG> xs;
    std::vector<LONG> ys;
    for (const Region* region : {&a, &b}) {
        for (const RECT& r : region->rects_) {
            xs.push_back(r.left);
            xs.push_back(r.right);
            ys.push_back(r.top);
            ys.push_back(r.bottom);
        }
    }
    // Duplicate edges are removed so that no cell has zero width or height.
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

    Region result;
    size_t lastStart = 0;
    size_t lastCount = 0;
    for (size_t row = 0; row + 1 < ys.size(); ++row) {
        // Runs of inside cells along this band, merged horizontally.
        std::vector<RECT> band;
        for (size_t col = 0; col + 1 < xs.size(); ++col) {
            const bool inA = a.Contains(xs[col], ys[row]);
            const bool inB = b.Contains(xs[col], ys[row]);
            bool inside = false;
            switch (mode) {
            case RGN_AND:
                inside = inA && inB;
                break;
            case RGN_OR:
                inside = inA || inB;
                break;
            case RGN_XOR:
                inside = inA != inB;
                break;
            case RGN_DIFF:
                inside = inA && !inB;
                break;
            default:
                // An unknown mode leaves every cell outside, so the result is empty.
                break;
            }
            if (!inside) {
                continue;
            }
            // A cell starting where the last run ends widens that run, which keeps each band's
            // rectangles disjoint and in left-to-right order.
            if (!band.empty() && band.back().right == xs[col]) {
                band.back().right = xs[col + 1];
            } else {
                band.push_back(RECT{xs[col], ys[row], xs[col + 1], ys[row + 1]});
            }
        }
        // A band equal to the one above extends it downwards.
        bool same = !band.empty() && band.size() == lastCount;
        // Bands merge only with the same count, the same left and right edges, and touching edges.
        // An empty band sets lastCount to 0, so bands on either side of a gap never merge.
        for (size_t i = 0; same && i < band.size(); ++i) {
            const RECT& above = result.rects_[lastStart + i];
            same = above.left == band[i].left && above.right == band[i].right && above.bottom == band[i].top;
        }
        if (same) {
            for (size_t i = 0; i < band.size(); ++i) {
                result.rects_[lastStart + i].bottom = band[i].bottom;
            }
        } else {
            lastStart = result.rects_.size();
            lastCount = band.size();
            result.rects_.insert(result.rects_.end(), band.begin(), band.end());
        }
    }
    return result;
}

bool Region::operator==(const Region& other) const
{
    // Equal means the same pixel set, whatever rectangles each side holds.
    return Combine(*this, other, RGN_XOR).Empty();
}

} // namespace Platform::Gdi
