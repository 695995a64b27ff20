// Device contexts and GDI objects.
#include "AfxWnd.h"

#include <map>
#include <memory>

BOOL CGdiObject::Attach(HGDIOBJ object)
{
    if (object == nullptr) {
        return FALSE;
    }
    // Any object already held is deleted first, so a successful Attach replaces and frees the old
    // handle; a null handle leaves the current object untouched.
    DeleteObject();
    m_hObject = object;
    return TRUE;
}

HGDIOBJ CGdiObject::Detach()
{
    // After Detach the wrapper no longer owns the handle, and its destructor will not delete it.
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    return h;
}

BOOL CGdiObject::DeleteObject()
{
    if (m_hObject == nullptr) {
        return FALSE;
    }
    // The handle is cleared whatever ::DeleteObject answers, so the wrapper never tries to delete
    // it twice.
    BOOL ok = ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return ok;
}

BOOL CBitmap::LoadBitmap(UINT id)
{
    return Attach(::LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id)));
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height)
{
    return Attach(::CreateCompatibleBitmap(dc->m_hDC, width, height));
}

CDC::~CDC()
{
    if (owned_) {
        DeleteDC();
    }
}

CDC* CDC::FromHandle(HDC dc)
{
    if (dc == nullptr) {
        return nullptr;
    }
    // One wrapper per handle value per thread; the map never shrinks, so a handle value used again
    // gets the same wrapper. owned_ stays false, so these wrappers never delete the DC.
    thread_local std::map<HDC, std::unique_ptr<CDC>> temporary;
    auto& slot = temporary[dc];
    if (!slot) {
        slot = std::make_unique<CDC>();
        slot->m_hDC = dc;
    }
    return slot.get();
}

BOOL CDC::Attach(HDC dc)
{
    if (dc == nullptr) {
        return FALSE;
    }
    m_hDC = dc;
    // Attach takes ownership: the destructor will delete this DC. CreateCompatibleDC comes through
    // here.
    owned_ = true;
    return TRUE;
}

HDC CDC::Detach()
{
    HDC h = m_hDC;
    m_hDC = nullptr;
    owned_ = false;
    return h;
}

BOOL CDC::DeleteDC()
{
    if (m_hDC == nullptr) {
        return FALSE;
    }
    // Detach clears owned_ and m_hDC before the handle is deleted, so the destructor cannot delete
    // it again.
    BOOL ok = ::DeleteDC(Detach());
    return ok;
}

void CDC::FillSolidRect(const RECT* r, COLORREF color)
{
    // As documented: the background colour paints the rectangle through an opaque ExtTextOut.
    ::SetBkColor(m_hDC, color);
    ::ExtTextOutW(m_hDC, 0, 0, ETO_OPAQUE, r, nullptr, 0, nullptr);
}

CPaintDC::CPaintDC(CWnd* wnd) : hwnd_(wnd->m_hWnd)
{
    // owned_ stays false, so ~CDC never calls DeleteDC on a paint DC.
    m_hDC = ::BeginPaint(hwnd_, &m_ps);
}

CPaintDC::~CPaintDC()
{
    ::EndPaint(hwnd_, &m_ps);
    // m_hDC is cleared so nothing after EndPaint uses the released handle.
    m_hDC = nullptr;
}

CClientDC::CClientDC(CWnd* wnd) : hwnd_(wnd ? wnd->m_hWnd : nullptr)
{
    // A null window gives a DC for the whole screen.
    m_hDC = ::GetDC(hwnd_);
}

CClientDC::~CClientDC()
{
    ::ReleaseDC(hwnd_, m_hDC);
    m_hDC = nullptr;
}

CMemDC::CMemDC(CDC& target, const RECT& rect) : target_(target), rect_(rect)
{
    memory_.CreateCompatibleDC(&target);
    // The bitmap is the rectangle's size: {10, 20, 110, 70} gives 100 × 50.
    bitmap_.CreateCompatibleBitmap(&target, rect.right - rect.left, rect.bottom - rect.top);
    oldBitmap_ = memory_.SelectObject(&bitmap_);
    // Drawing in the target's coordinates lands at the bitmap's origin.
    ::SetViewportOrgEx(memory_.m_hDC, -rect.left, -rect.top, &oldOrigin_);
}

CMemDC::~CMemDC()
{
    ::SetViewportOrgEx(memory_.m_hDC, oldOrigin_.x, oldOrigin_.y, nullptr);
    // The origin is restored before the copy, so the source point (0, 0) is the bitmap's corner;
    // the old bitmap is then reselected so bitmap_ is no longer selected when its destructor
    // deletes it.
    target_.BitBlt(rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top, &memory_, 0, 0,
                   SRCCOPY);
    memory_.SelectObject(oldBitmap_);
}
