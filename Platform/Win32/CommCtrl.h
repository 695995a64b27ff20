// The common controls (comctl32) the panel uses: their initialisation and the up-down control.
#pragma once

#include "Platform/Win32/WinUser.h"

// dwSize carries the size of this structure and dwICC the ICC_ bits of the control classes to
// register.
typedef struct tagINITCOMMONCONTROLSEX
{
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;
// ICC_WIN95_CLASSES sets all eight low bits, so it also holds the ICC_UPDOWN_CLASS bit 0x10.
#define ICC_WIN95_CLASSES 0x000000FF
#define ICC_UPDOWN_CLASS  0x00000010
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);
void InitCommonControls();

// Up-down control.
#define UPDOWN_CLASSW   L"msctls_updown32"
#define UPDOWN_CLASS    UPDOWN_CLASSW
#define UDS_WRAP        0x0001
#define UDS_SETBUDDYINT 0x0002
#define UDS_ALIGNRIGHT  0x0004
#define UDS_ALIGNLEFT   0x0008
#define UDS_AUTOBUDDY   0x0010
#define UDS_ARROWKEYS   0x0020
#define UDS_HORZ        0x0040
#define UDS_NOTHOUSANDS 0x0080
// Message numbers from WM_USER upward belong to the control's own class, so the same number means
// different things to an up-down control and a trackbar (TBM_ messages also start at WM_USER).
#define UDM_SETRANGE    (WM_USER + 101)
#define UDM_GETRANGE    (WM_USER + 102)
#define UDM_SETPOS      (WM_USER + 103)
#define UDM_GETPOS      (WM_USER + 104)
#define UDM_SETBUDDY    (WM_USER + 105)
#define UDM_GETBUDDY    (WM_USER + 106)
#define UDM_SETRANGE32  (WM_USER + 111)
#define UDM_GETRANGE32  (WM_USER + 112)
#define UDM_SETPOS32    (WM_USER + 113)
#define UDM_GETPOS32    (WM_USER + 114)
// 0x7fff is 32767, the largest position that fits the 16-bit range of UDM_SETRANGE; UD_MINVAL is
// its negation, -32767.
#define UD_MAXVAL       0x7fff
#define UD_MINVAL       (-UD_MAXVAL)
// Notification codes are negative numbers held in an unsigned value: 0U - 721 wraps around, and
// UDN_DELTAPOS lies one below it.
#define UDN_FIRST       (0U - 721)
#define UDN_DELTAPOS    (UDN_FIRST - 1)
// Sent with WM_NOTIFY as UDN_DELTAPOS: iPos is the current position and iDelta the proposed change
// to it.
typedef struct _NM_UPDOWN
{
    NMHDR hdr;
    int iPos;
    int iDelta;
} NMUPDOWN, *LPNMUPDOWN;

// Trackbar.
#define TRACKBAR_CLASSW  L"msctls_trackbar32"
#define TRACKBAR_CLASS   TRACKBAR_CLASSW
// TBS_HORZ and TBS_BOTTOM are 0, the defaults, so they cannot be tested for with a bit mask; only
// their opposites can.
#define TBS_AUTOTICKS    0x0001
#define TBS_VERT         0x0002
#define TBS_HORZ         0x0000
#define TBS_BOTTOM       0x0000
#define TBS_TOP          0x0004
#define TBS_BOTH         0x0008
#define TBS_NOTICKS      0x0010
#define TBM_GETPOS       (WM_USER)
#define TBM_GETRANGEMIN  (WM_USER + 1)
#define TBM_GETRANGEMAX  (WM_USER + 2)
#define TBM_GETTIC       (WM_USER + 3)
#define TBM_SETTIC       (WM_USER + 4)
#define TBM_SETPOS       (WM_USER + 5)
#define TBM_SETRANGE     (WM_USER + 6)
#define TBM_SETRANGEMIN  (WM_USER + 7)
#define TBM_SETRANGEMAX  (WM_USER + 8)
#define TBM_CLEARTICS    (WM_USER + 9)
#define TBM_GETTICPOS    (WM_USER + 15)
#define TBM_GETNUMTICS   (WM_USER + 16)
// Scroll codes that a trackbar reports in the low word of WM_HSCROLL or WM_VSCROLL.
#define TB_LINEUP        0
#define TB_LINEDOWN      1
#define TB_PAGEUP        2
#define TB_PAGEDOWN      3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK    5
#define TB_TOP           6
#define TB_BOTTOM        7
#define TB_ENDTRACK      8
