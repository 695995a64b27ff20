// LoadStringW: string tables are RT_STRING resources of 16 strings each; string n sits in the
// block named (n / 16) + 1 at index n % 16, every string stored as a WORD count of UTF-16 units
// followed by the units (no terminating null). An absent string has count 0.
#include "Platform/Resources/ResourcePrivate.h"

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchBufferMax > 0) {
        lpBuffer[0] = 0;
    }
    const WORD block = WORD((uID >> 4) + 1);
    const Platform::ResourceRecord* record =
        Platform::FindRecord(hInstance, RT_STRING, MAKEINTRESOURCEW(block), 0, false);
    if (!record) {
        return 0;
    }
    const BYTE* p = record->data;
    const BYTE* end = record->data + record->size;
    WORD length = 0;
    for (UINT index = 0;; ++index) {
        if (end - p < 2) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return 0;
        }
        length = WORD(p[0] | (p[1] << 8));
        p += 2;
        if (size_t(end - p) < size_t(length) * 2) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return 0;
        }
        if (index == (uID & 15)) {
            break;
        }
        p += size_t(length) * 2;
    }
    if (length == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (cchBufferMax == 0) {
        // The caller receives a pointer into the resource itself.
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = reinterpret_cast<LPCWSTR>(p);
        return length;
    }
    const int count = length < cchBufferMax - 1 ? length : cchBufferMax - 1;
    for (int i = 0; i < count; ++i) {
        lpBuffer[i] = WCHAR(p[2 * i] | (p[2 * i + 1] << 8));
    }
    lpBuffer[count] = 0;
    return count;
}
