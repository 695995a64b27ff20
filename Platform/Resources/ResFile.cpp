// The .res file format: a sequence of records, each a resource header followed by its data. The
// header is DataSize and HeaderSize (DWORDs), TYPE and NAME (each either 0xFFFF and a WORD id, or
// a null-terminated UTF-16 string), padding to a DWORD boundary, DataVersion (DWORD),
// MemoryFlags and LanguageId (WORDs), Version and Characteristics (DWORDs). The data follows the
// header and is padded to a DWORD boundary. The file starts with an empty record (DataSize 0,
// type and name id 0) that marks it as a 32-bit resource file.
#include "Platform/Resources/ResourceHost.h"

#include <cstring>

namespace Platform {
namespace {

DWORD ReadDword(const BYTE* p)
{
    DWORD v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

WORD ReadWord(const BYTE* p)
{
    WORD v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

char16_t UpperAscii(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
}

// Reads a TYPE or NAME field at *pos within [0, end); advances *pos past it.
bool ReadId(const BYTE* base, size_t end, size_t* pos, ResourceId* id)
{
    if (*pos + 2 > end) {
        return false;
    }
    WORD first = ReadWord(base + *pos);
    if (first == 0xFFFF) {
        if (*pos + 4 > end) {
            return false;
        }
        id->isId = true;
        id->id = ReadWord(base + *pos + 2);
        *pos += 4;
        return true;
    }
    id->isId = false;
    id->text.clear();
    for (;;) {
        if (*pos + 2 > end) {
            return false;
        }
        WORD c = ReadWord(base + *pos);
        *pos += 2;
        if (c == 0) {
            return true;
        }
        id->text.push_back(UpperAscii(char16_t(c)));
    }
}

size_t AlignDword(size_t n)
{
    return (n + 3) & ~size_t(3);
}

} // namespace

bool ParseResFile(const std::vector<BYTE>& bytes, std::vector<ResourceRecord>* records, std::string* error)
{
    records->clear();
    const BYTE* base = bytes.data();
    const size_t total = bytes.size();
    size_t pos = 0;
    bool first = true;
    while (pos < total) {
        if (total - pos < 8) {
            *error = "truncated record header";
            return false;
        }
        const DWORD dataSize = ReadDword(base + pos);
        const DWORD headerSize = ReadDword(base + pos + 4);
        // The fixed fields alone take 8 + 4 + 4 + 16 bytes with the shortest type and name.
        if (headerSize < 32 || headerSize % 4 != 0 || headerSize > total - pos) {
            *error = "bad header size at offset " + std::to_string(pos);
            return false;
        }
        const size_t headerEnd = pos + headerSize;
        size_t field = pos + 8;
        ResourceRecord record;
        if (!ReadId(base, headerEnd, &field, &record.type) ||
            !ReadId(base, headerEnd, &field, &record.name)) {
            *error = "bad type or name at offset " + std::to_string(pos);
            return false;
        }
        field = AlignDword(field);
        if (field + 16 > headerEnd) {
            *error = "header too short for its fields at offset " + std::to_string(pos);
            return false;
        }
        record.language = ReadWord(base + field + 6);
        if (dataSize > total - headerEnd) {
            *error = "data runs past the end of the file at offset " + std::to_string(pos);
            return false;
        }
        record.data = base + headerEnd;
        record.size = dataSize;
        const bool empty = dataSize == 0 && record.type.isId && record.type.id == 0 && record.name.isId &&
                           record.name.id == 0;
        if (first && !empty) {
            *error = "not a 32-bit resource file (no empty first record)";
            return false;
        }
        if (!empty) {
            records->push_back(record);
        }
        first = false;
        pos = AlignDword(headerEnd + dataSize);
    }
    if (first) {
        *error = "empty file";
        return false;
    }
    return true;
}

} // namespace Platform
