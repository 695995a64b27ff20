// Dialog template reading and the dialog base units.
//
// Base units: the panel's dialogs all use "MS Shell Dlg" 8, which Windows maps to an 8-point
// sans-serif face whose metrics at 96 DPI give an average character width of 6 pixels and a
// character height of 13 pixels. Those figures are fixed here rather than measured from the
// host's substitute font, so that a control lands on the pixels it would have on Windows and
// does not move with the host's fonts: one horizontal dialog unit is 6/4 pixel and one vertical
// unit 13/8 pixel (MapDialogRect's page gives the conversion). Other sizes scale from 8 points.
#include "Platform/User/DialogTemplate.h"

#include <cstring>

namespace User {

namespace {

struct Reader
{
    const uint8_t* base;
    const uint8_t* p;

    WORD Word()
    {
        WORD value;
        std::memcpy(&value, p, 2);
        p += 2;
        return value;
    }
    DWORD Dword()
    {
        DWORD value;
        std::memcpy(&value, p, 4);
        p += 4;
        return value;
    }
    short Short() { return static_cast<short>(Word()); }
    std::u16string String()
    {
        std::u16string text;
        for (WORD c = Word(); c; c = Word()) {
            text.push_back(static_cast<char16_t>(c));
        }
        return text;
    }
    NameOrOrdinal Name()
    {
        NameOrOrdinal name;
        WORD first;
        std::memcpy(&first, p, 2);
        if (first == 0xFFFF) {
            p += 2;
            name.isOrdinal = true;
            name.ordinal = Word();
        } else {
            name.text = String();
        }
        return name;
    }
    void AlignDword()
    {
        while ((p - base) % 4) {
            ++p;
        }
    }
};

} // namespace

std::u16string PredefinedClass(WORD ordinal)
{
    switch (ordinal) {
    case 0x0080:
        return u"Button";
    case 0x0081:
        return u"Edit";
    case 0x0082:
        return u"Static";
    case 0x0083:
        return u"ListBox";
    case 0x0084:
        return u"ScrollBar";
    case 0x0085:
        return u"ComboBox";
    default:
        return u"";
    }
}

bool ParseDialogTemplate(const void* data, DialogTemplate* out)
{
    if (!data || !out) {
        return false;
    }
    Reader r{static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data)};
    DialogTemplate t;
    WORD version;
    WORD signature;
    std::memcpy(&version, r.p, 2);
    std::memcpy(&signature, r.p + 2, 2);
    t.extended = version == 1 && signature == 0xFFFF;
    WORD count = 0;
    if (t.extended) {
        r.p += 4;
        r.Dword(); // help id
        t.exStyle = r.Dword();
        t.style = r.Dword();
        count = r.Word();
    } else {
        t.style = r.Dword();
        t.exStyle = r.Dword();
        count = r.Word();
    }
    t.x = r.Short();
    t.y = r.Short();
    t.cx = r.Short();
    t.cy = r.Short();
    t.menu = r.Name();
    t.cls = r.Name();
    t.title = r.String();
    if (t.style & (DS_SETFONT | DS_SHELLFONT)) {
        t.hasFont = true;
        t.pointSize = r.Word();
        if (t.extended) {
            t.weight = r.Word();
            t.italic = *r.p++ != 0;
            r.p++; // character set
        }
        t.face = r.String();
    }
    for (WORD i = 0; i < count; ++i) {
        r.AlignDword();
        DialogItem item;
        if (t.extended) {
            r.Dword(); // help id
            item.exStyle = r.Dword();
            item.style = r.Dword();
        } else {
            item.style = r.Dword();
            item.exStyle = r.Dword();
        }
        item.x = r.Short();
        item.y = r.Short();
        item.cx = r.Short();
        item.cy = r.Short();
        item.id = t.extended ? r.Dword() : r.Word();
        item.cls = r.Name();
        item.title = r.Name();
        WORD extra = r.Word();
        if (extra) {
            // In the standard layout the count includes its own word.
            size_t bytes = t.extended ? extra : static_cast<size_t>(extra > 2 ? extra - 2 : 0);
            item.creationData.assign(r.p, r.p + bytes);
            r.p += bytes;
        }
        t.items.push_back(std::move(item));
    }
    *out = std::move(t);
    return true;
}

SIZE DialogBaseUnits(WORD pointSize)
{
    if (pointSize == 0 || pointSize == 8) {
        return {6, 13};
    }
    return {(pointSize * 6 + 4) / 8, (pointSize * 13 + 4) / 8};
}

} // namespace User
