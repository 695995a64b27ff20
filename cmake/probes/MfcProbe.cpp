// The Windows build compiles every header the panel includes from the MFC subset, against the
// toolchain's Win32 headers.
#include <afxcmn.h>
#include <afxdlgs.h>
#include <afxext.h>
#include <afxwin.h>
#include <atlimage.h>
#include <atlstr.h>

// One use of each header-only class, so that its members are compiled too.
int MfcProbeImageWidth(HBITMAP bitmap)
{
    CImage image;
    image.Attach(bitmap);
    int width = image.GetWidth();
    image.Detach();
    return width;
}
