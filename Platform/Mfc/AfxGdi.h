// Device contexts and GDI objects of the MFC subset: thin owners of the Win32 handles.
#pragma once

#include "AfxCore.h"

class CWnd;

// The wrapper owns m_hObject: its destructor deletes whatever handle it still holds.
class CGdiObject : public CObject
{
public:
    HGDIOBJ m_hObject = nullptr;
    ~CGdiObject() override { DeleteObject(); }
    BOOL Attach(HGDIOBJ object);
    HGDIOBJ Detach();
    BOOL DeleteObject();
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    // The conversions hand out the raw handle without giving up ownership.
    operator HGDIOBJ() const { return m_hObject; }
};

class CPen : public CGdiObject
{
public:
    // The Create methods go through Attach: a failed creation answers FALSE and keeps the previous
    // object, and a successful one replaces and frees it.
    BOOL CreatePen(int style, int width, COLORREF color) { return Attach(::CreatePen(style, width, color)); }
    operator HPEN() const { return static_cast<HPEN>(m_hObject); }
};

class CBrush : public CGdiObject
{
public:
    CBrush() = default;
    // A failed creation is not reported here; m_hObject then stays null.
    explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
    BOOL CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }
    operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
};

class CFont : public CGdiObject
{
public:
    BOOL CreateFontIndirect(const LOGFONTW* font) { return Attach(::CreateFontIndirectW(font)); }
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }
};

class CBitmap : public CGdiObject
{
public:
    BOOL LoadBitmap(UINT id);
    BOOL CreateCompatibleBitmap(class CDC* dc, int width, int height);
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
};

class CRgn : public CGdiObject
{
public:
    BOOL CreateRectRgn(int l, int t, int r, int b) { return Attach(::CreateRectRgn(l, t, r, b)); }
    operator HRGN() const { return static_cast<HRGN>(m_hObject); }
};

// owned_ decides whether the destructor deletes the DC. Only Attach sets it, and Detach clears it.
class CDC : public CObject
{
public:
    HDC m_hDC = nullptr;
    CDC() = default;
    ~CDC() override;
    // A CDC for a handle it does not own (kept per thread until the thread ends).
    static CDC* FromHandle(HDC dc);
    BOOL Attach(HDC dc);
    HDC Detach();
    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }
    // A null dc makes the new DC compatible with the screen.
    BOOL CreateCompatibleDC(CDC* dc) { return Attach(::CreateCompatibleDC(dc ? dc->m_hDC : nullptr)); }
    BOOL DeleteDC();

    // The answer is the object that was selected before; reselect it before the object selected
    // here is destroyed, as CMemDC does.
    HGDIOBJ SelectObject(CGdiObject* object) { return ::SelectObject(m_hDC, object->m_hObject); }
    HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
    COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
    COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
    int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
    void FillSolidRect(const RECT* r, COLORREF color);
    // The brush must not be null: it is dereferenced to get its handle.
    void FillRect(const RECT* r, CBrush* brush) { ::FillRect(m_hDC, r, *brush); }
    BOOL Rectangle(int l, int t, int r, int b) { return ::Rectangle(m_hDC, l, t, r, b); }
    // The length is passed explicitly, so the text needs no terminating null.
    BOOL TextOut(int x, int y, const CString& s) { return ::TextOutW(m_hDC, x, y, s, s.GetLength()); }
    int DrawText(const CString& s, RECT* r, UINT format)
    {
        return ::DrawTextW(m_hDC, s, s.GetLength(), r, format);
    }
    BOOL BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop)
    {
        // A null source passes a null HDC, which only raster operations without a source accept.
        return ::BitBlt(m_hDC, x, y, w, h, src ? src->m_hDC : nullptr, sx, sy, rop);
    }

protected:
    // True only for a DC that the destructor must delete.
    bool owned_ = false;
};

class CPaintDC : public CDC
{
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC() override;
    // BeginPaint fills this; rcPaint is the area to repaint.
    PAINTSTRUCT m_ps{};

private:
    // Kept so the destructor can call EndPaint for the same window.
    HWND hwnd_;
};

class CClientDC : public CDC
{
public:
    explicit CClientDC(CWnd* wnd);
    ~CClientDC() override;

private:
    // Kept so the destructor can release the DC to the same window.
    HWND hwnd_;
};

// Double buffering: drawing goes to an off-screen bitmap of the rectangle's size, copied to the
// target DC at the rectangle when the helper ends.
class CMemDC
{
public:
    CMemDC(CDC& target, const RECT& rect);
    // Copying is deleted because the destructor copies to the target and restores the DC exactly
    // once.
    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;
    ~CMemDC();
    // The off-screen DC; its origin is the rectangle's top-left corner.
    CDC& GetDC() { return memory_; }

private:
    // The target DC must outlive this helper, since the destructor copies to it.
    CDC& target_;
    RECT rect_;
    CDC memory_;
    CBitmap bitmap_;
    // The bitmap that was selected before; the destructor puts it back.
    HGDIOBJ oldBitmap_ = nullptr;
    // The viewport origin that was set before; the destructor restores it before copying.
    POINT oldOrigin_{};
};
