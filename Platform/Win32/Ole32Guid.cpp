// ole32's GUID strings, task memory and the identifiers COM itself defines.
#include "Platform/Win32/ObjBase.h"

#include <cstdio>
#include <cstdlib>

// Every field is zero. CLSIDFromString returns this value for a null string.
extern "C" const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
extern "C" const IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// The braced form's length: 32 hex digits, 4 dashes and 2 braces.
constexpr int kGuidChars = 38; // without the null

void FormatGuid(const GUID& guid, char (&text)[kGuidChars + 1])
{
    // Digits are upper case and each field is padded to its width, so Data1 0x1A prints as
    // 0000001A. Data4's first two bytes go before the last dash and the other six after it.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// Both cases are accepted, and -1 marks a non-digit.
int HexDigit(OLECHAR c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads `digits` hexadecimal digits at text[at].
bool ReadHex(LPCOLESTR text, int at, int digits, unsigned long* value)
{
    *value = 0;
    // The most significant digit comes first: 'A' then '1' give 0xA1.
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(text[at + i]);
        if (d < 0) {
            return false;
        }
        *value = (*value << 4) | static_cast<unsigned long>(d);
    }
    return true;
}

} // namespace

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    // A buffer shorter than 39 characters gets nothing written, and the answer is 0.
    if (lpsz == nullptr || cchMax < kGuidChars + 1) {
        return 0;
    }
    char text[kGuidChars + 1];
    FormatGuid(rguid, text);
    // The <= also copies the null, widening each ASCII char.
    for (int i = 0; i <= kGuidChars; ++i) {
        lpsz[i] = static_cast<OLECHAR>(text[i]);
    }
    return kGuidChars + 1;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    if (lplpsz == nullptr) {
        return E_INVALIDARG;
    }
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
    // The caller owns the string and frees it with CoTaskMemFree.
    if (*lplpsz == nullptr) {
        return E_OUTOFMEMORY;
    }
    StringFromGUID2(rclsid, *lplpsz, kGuidChars + 1);
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (pclsid == nullptr) {
        return E_INVALIDARG;
    }
    if (lpsz == nullptr) {
        *pclsid = GUID_NULL;
        return NOERROR;
    }
    // {8-4-4-4-12}
    int length = 0;
    // Counting stops after 39 characters, so an over-long string is rejected without reading all
    // of it.
    while (length <= kGuidChars && lpsz[length] != 0) {
        ++length;
    }
    // The braced form has fixed positions: braces at 0 and 37 and dashes at 9, 14, 19 and 24.
    if (length != kGuidChars || lpsz[0] != '{' || lpsz[9] != '-' || lpsz[14] != '-' || lpsz[19] != '-' ||
        lpsz[24] != '-' || lpsz[37] != '}') {
        return CO_E_CLASSSTRING;
    }
    GUID guid;
    unsigned long value = 0;
    if (!ReadHex(lpsz, 1, 8, &value)) {
        return CO_E_CLASSSTRING;
    }
    guid.Data1 = static_cast<ULONG>(value);
    if (!ReadHex(lpsz, 10, 4, &value)) {
        return CO_E_CLASSSTRING;
    }
    guid.Data2 = static_cast<USHORT>(value);
    if (!ReadHex(lpsz, 15, 4, &value)) {
        return CO_E_CLASSSTRING;
    }
    guid.Data3 = static_cast<USHORT>(value);
    // Data4 is read two digits per byte: bytes 0 and 1 from 20 to 23, the rest from 25 to 36,
    // skipping the dash at 24.
    const int at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(lpsz, at[i], 2, &value)) {
            return CO_E_CLASSSTRING;
        }
        guid.Data4[i] = static_cast<UCHAR>(value);
    }
    *pclsid = guid;
    // *pclsid is written only after every field parses, so a bad string leaves it unchanged.
    return NOERROR;
}

LPVOID CoTaskMemAlloc(SIZE_T cb)
{
    // A zero-byte request still asks for one byte, so a success returns a pointer that is not
    // null.
    return std::malloc(cb == 0 ? 1 : cb);
}

void CoTaskMemFree(LPVOID pv)
{
    std::free(pv);
}
