// CImage as the panel uses it: owning an attached bitmap, its size, and its release.
#include "MfcTestSupport.h"

#include <atlimage.h>

using namespace MfcTests;

namespace {

class Images : public MfcTest
{
};

TEST_F(Images, AttachDestroyAndDetach)
{
    CImage image;
    EXPECT_TRUE(image.IsNull());
    EXPECT_EQ(image.GetWidth(), 0);

    HDC screen = GetDC(nullptr);
    HBITMAP first = CreateCompatibleBitmap(screen, 40, 30);
    HBITMAP second = CreateCompatibleBitmap(screen, 8, 6);
    ReleaseDC(nullptr, screen);
    ASSERT_NE(first, nullptr);
    image.Attach(first);
    EXPECT_FALSE(image.IsNull());
    EXPECT_EQ(image.GetWidth(), 40);
    EXPECT_EQ(image.GetHeight(), 30);
    EXPECT_EQ(static_cast<HBITMAP>(image), first);

    image.Attach(second); // the first bitmap is deleted
    BITMAP info{};
    EXPECT_EQ(GetObjectW(first, sizeof info, &info), 0);
    EXPECT_EQ(image.GetWidth(), 8);

    HBITMAP kept = image.Detach();
    EXPECT_EQ(kept, second);
    EXPECT_TRUE(image.IsNull());
    image.Destroy(); // nothing to delete
    EXPECT_EQ(GetObjectW(kept, sizeof info, &info), static_cast<int>(sizeof info))
        << "a detached bitmap lives on";
    DeleteObject(kept);
}

} // namespace
