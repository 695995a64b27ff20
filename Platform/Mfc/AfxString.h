// CString: a UTF-16 string with the members the panel uses (formatting, string-table loading,
// comparison, concatenation, buffer access).
#pragma once

#include "AfxTypes.h"

#include <cstdarg>
#include <string>

class CString
{
public:
    CString() = default;
    CString(const CString&) = default;
    CString(CString&&) = default;
    CString(LPCWSTR text) { Assign(text); }
    CString(LPCWSTR text, int length);
    CString(WCHAR ch, int repeat = 1);
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) = default;
    CString& operator=(LPCWSTR text)
    {
        Assign(text);
        return *this;
    }

    int GetLength() const { return static_cast<int>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }
    WCHAR GetAt(int index) const;
    WCHAR operator[](int index) const { return GetAt(index); }
    void SetAt(int index, WCHAR ch);
    operator LPCWSTR() const { return Data(); }
    LPCWSTR GetString() const { return Data(); }

    CString& operator+=(const CString& other);
    CString& operator+=(LPCWSTR text) { return *this += CString(text); }
    CString& operator+=(WCHAR ch);
    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, LPCWSTR b) { return a + CString(b); }
    friend CString operator+(LPCWSTR a, const CString& b) { return CString(a) + b; }

    int Compare(LPCWSTR other) const;
    int CompareNoCase(LPCWSTR other) const;
    friend bool operator==(const CString& a, const CString& b) { return a.text_ == b.text_; }
    friend bool operator==(const CString& a, LPCWSTR b) { return a.Compare(b) == 0; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, LPCWSTR b) { return !(a == b); }
    friend bool operator<(const CString& a, const CString& b) { return a.text_ < b.text_; }

    CString Left(int count) const;
    CString Right(int count) const;
    CString Mid(int first, int count = -1) const;
    int Find(WCHAR ch, int start = 0) const;
    int Find(LPCWSTR sub, int start = 0) const;
    CString& Trim();
    CString& MakeUpper();

    // printf-style formatting in the Unicode build's conventions: %s and %c take wide text,
    // %S, %hs and %hc narrow text; %ls/%lc wide. The result replaces the string.
    void Format(LPCWSTR format, ...);
    void FormatV(LPCWSTR format, va_list args);
    void AppendFormat(LPCWSTR format, ...);
    // Format with a format string from the string table.
    void Format(UINT formatId, ...);
    // Loads string `id` from the program's string table; FALSE (string unchanged) when absent.
    BOOL LoadString(UINT id);
    BOOL LoadString(HINSTANCE instance, UINT id);

    // Direct access to a buffer of at least minLength characters; ReleaseBuffer ends it at
    // newLength or, for -1, at the first null.
    LPWSTR GetBuffer(int minLength = 0);
    void ReleaseBuffer(int newLength = -1);

private:
    void Assign(LPCWSTR text);
    LPCWSTR Data() const { return reinterpret_cast<LPCWSTR>(text_.c_str()); }
    std::u16string text_;
};

namespace Afx {
// The formatter behind CString::Format (UTF-16 result).
std::u16string FormatV(LPCWSTR format, va_list args);
} // namespace Afx
