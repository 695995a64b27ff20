// CImage: the owner of a bitmap handle, as the panel uses it (Attach, Destroy, sizes).
#pragma once

#include <windows.h>

class CImage
{
public:
    CImage() = default;
    CImage(const CImage&) = delete;
    CImage& operator=(const CImage&) = delete;
    ~CImage() { Destroy(); }

    // Takes ownership of bitmap (the previous one is destroyed) and reads its size.
    void Attach(HBITMAP bitmap)
    {
        Destroy();
        bitmap_ = bitmap;
        BITMAP info{};
        if (bitmap_ != nullptr && ::GetObjectW(bitmap_, sizeof info, &info) == sizeof info) {
            width_ = info.bmWidth;
            height_ = info.bmHeight;
        }
    }
    HBITMAP Detach()
    {
        HBITMAP b = bitmap_;
        bitmap_ = nullptr;
        width_ = height_ = 0;
        return b;
    }
    void Destroy()
    {
        if (bitmap_ != nullptr) {
            ::DeleteObject(Detach());
        }
    }
    bool IsNull() const { return bitmap_ == nullptr; }
    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    operator HBITMAP() const { return bitmap_; }

private:
    HBITMAP bitmap_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};
