// The panel's dialog templates as the resource script compiles them: extended templates
// (DLGTEMPLATEEX) in the font "MS Shell Dlg" 8, with the size, controls, ids and positions the
// panel's dialogs expect; and the dialog initial data of the Device Settings list.
#include "Tests/Resources/PanelResources.h"
#include "DrvProp3/resource.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace ResourceTest {
namespace {

using DialogTemplates = PanelResources;

// Style bits and button ids of the templates (the window system's values, as documented).
constexpr DWORD DS_SETFONT_ = 0x40;
constexpr DWORD WS_VISIBLE_ = 0x10000000;
constexpr DWORD WS_SYSMENU_ = 0x00080000;
constexpr DWORD WS_EX_TOOLWINDOW_ = 0x80;
constexpr DWORD WS_EX_APPWINDOW_ = 0x40000;
constexpr DWORD IdOk = 1;
constexpr DWORD IdCancel = 2;

// One item of the template as Parse reads it; its help id, extended style and extra data are read
// past and not kept. Position and size are in dialog units.
struct Control
{
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    std::string className; // or "#<ordinal>"
    std::string text;      // or "#<ordinal>"
};

// Holds the header fields the tests check, plus the items in template order. The dialog's own x
// and y are read past. pointSize and face stay 0 and empty unless the style has DS_SETFONT.
struct Dialog
{
    DWORD style = 0;
    DWORD exStyle = 0;
    short cx = 0, cy = 0;
    std::string title;
    WORD pointSize = 0;
    std::string face;
    std::vector<Control> controls;
};

// Reads the documented DLGTEMPLATEEX layout: header, menu, class, title, font; then each item
// DWORD-aligned with its help id, styles, rectangle, id, class, text and extra data.
class Reader
{
public:
    // Reads fields in native byte order, each starting where the last one ended; size bounds every
    // Get.
    Reader(const BYTE* data, DWORD size) : data_(data), size_(size) {}

    // Copies the next sizeof(T) bytes and advances. A read that would pass the end sets failed,
    // returns a zero value and leaves the position unchanged. Because failed stays set, Parse
    // checks it once at the end, and its item loop stops early.
    template <class T> T Get()
    {
        T value{};
        if (pos_ + sizeof(T) > size_) {
            failed = true;
            return value;
        }
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

    // Reads UTF-16 units up to the terminating zero, which is consumed but not kept. Units of 0x80
    // and above become '?'. That is enough for comparing the ASCII names and titles these tests
    // expect.
    std::string Text()
    {
        std::string out;
        for (WORD c = Get<WORD>(); c != 0 && !failed; c = Get<WORD>()) {
            out += c < 0x80 ? char(c) : '?';
        }
        return out;
    }

    // sz_Or_Ord: 0 none, 0xFFFF and an ordinal, or a string.
    std::string NameOrOrdinal()
    {
        WORD first = Get<WORD>();
        if (first == 0) {
            return "";
        }
        if (first == 0xFFFF) {
            return "#" + std::to_string(Get<WORD>());
        }
        // Steps back over the first unit so that Text reads it again as the string's first
        // character.
        pos_ -= 2;
        return Text();
    }

    // Rounds the position up to a multiple of 4 counted from the template's start; for example 26
    // becomes 28, and 28 stays 28.
    void AlignDword() { pos_ = (pos_ + 3) & ~size_t(3); }
    // Not bounds-checked; a position past the end makes the next Get fail.
    void Skip(size_t n) { pos_ += n; }
    bool failed = false;

private:
    const BYTE* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Finds the template in the running module's RT_DIALOG resources and decodes it field by field. A
// missing template records a failure and returns an empty Dialog; a short one ends with failed set
// and checked.
Dialog Parse(UINT id)
{
    Dialog dialog;
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_DIALOG);
    EXPECT_NE(found, nullptr);
    if (!found) {
        return dialog;
    }
    Reader r(static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found))),
             SizeofResource(nullptr, found));
    EXPECT_EQ(r.Get<WORD>(), 1);      // dlgVer
    EXPECT_EQ(r.Get<WORD>(), 0xFFFF); // signature: extended template
    r.Get<DWORD>();                   // helpID
    dialog.exStyle = r.Get<DWORD>();
    dialog.style = r.Get<DWORD>();
    const WORD count = r.Get<WORD>();
    // The dialog's x and y, not checked.
    r.Get<short>();
    r.Get<short>();
    dialog.cx = r.Get<short>();
    dialog.cy = r.Get<short>();
    // No dialog here has a menu or a window class, so each field must be the single zero unit.
    EXPECT_EQ(r.NameOrOrdinal(), ""); // menu
    EXPECT_EQ(r.NameOrOrdinal(), ""); // class
    dialog.title = r.Text();
    // The font block exists only when this bit is set; without it the items would follow the title
    // directly.
    if (dialog.style & DS_SETFONT_) {
        dialog.pointSize = r.Get<WORD>();
        r.Get<WORD>(); // weight
        r.Get<BYTE>(); // italic
        r.Get<BYTE>(); // charset
        dialog.face = r.Text();
    }
    // Stops once a read has failed, so a truncated template yields fewer controls and the final
    // check reports it.
    for (WORD i = 0; i < count && !r.failed; ++i) {
        // Each item starts on a DWORD boundary, while the strings before it may end on any even
        // offset.
        r.AlignDword();
        Control c;
        r.Get<DWORD>(); // helpID
        r.Get<DWORD>(); // exStyle
        c.style = r.Get<DWORD>();
        c.x = r.Get<short>();
        c.y = r.Get<short>();
        c.cx = r.Get<short>();
        c.cy = r.Get<short>();
        c.id = r.Get<DWORD>();
        c.className = r.NameOrOrdinal();
        c.text = r.NameOrOrdinal();
        // The extra-data WORD counts the bytes that follow it; they are skipped unread.
        r.Skip(r.Get<WORD>());
        dialog.controls.push_back(c);
    }
    EXPECT_FALSE(r.failed);
    return dialog;
}

// Control ids in template order, so whole lists compare at once.
std::vector<DWORD> Ids(const Dialog& dialog)
{
    std::vector<DWORD> ids;
    for (const Control& c : dialog.controls) {
        ids.push_back(c.id);
    }
    return ids;
}

// A template names a control's class by a predefined ordinal or by a string that the window system
// compares without case; the toolchain's compiler writes CONTROL statements' classes as upper-case
// strings, so the dialog manager must take both forms.
bool IsClass(const std::string& actual, const std::string& name, int ordinal)
{
    // An ordinal name comes back from NameOrOrdinal as '#' plus a decimal number. The -1 passed
    // for classes without a predefined ordinal never matches, since the ordinal read is unsigned.
    // Only the string comparison then applies; for example 'MSCTLS_TRACKBAR32' matches
    // 'msctls_trackbar32'.
    if (actual == "#" + std::to_string(ordinal)) {
        return true;
    }
    if (actual.size() != name.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(actual[i])) !=
            std::toupper(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

constexpr DWORD Static = 0xFFFFFFFF; // IDC_STATIC (-1) as a control's 32-bit id

// Checks each dialog's size, font and item ids in template order, so an added, dropped or
// reordered control fails the list comparison.
TEST_F(DialogTemplates, SizesFontAndControlIds)
{
    struct Case
    {
        UINT id;
        short cx, cy;
        std::vector<DWORD> ids;
    };
    const Case cases[] = {
        {IDD_ABOUTBOX,
         322,
         70,
         {Static, IDC_ABOUT_VERSION, IDC_ABOUT_COPYRIGHT, IDC_ABOUT_ASIO, Static, IDC_ABOUT_WARNING, IdOk}},
        {IDD_DEVICE_SETTINGS,
         163,
         190,
         {Static, IDC_DIGITAL_IN_AUTO, IDC_DIGITAL_IN_OFF, Static, IDC_DIGITAL_OUT, Static,
          IDC_AUTO_SENS_AUTO, IDC_AUTO_SENS_MANUAL, IDC_LABEL_MARGIN, IDC_MARGIN_EDIT, IDC_MARGIN_SPIN,
          IDC_GROUP_VERSION, Static, IDC_VERSION_MAIN, Static, IDC_VERSION_BIOS, IdOk}},
        {IDD_SIGNAL_FLOW, 532, 366, {Static}},
        {IDD_RATE_WARNING, 298, 94, {IDC_WARNING_TEXT, Static, IDC_WARNING_HIDE, IdOk}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dialog " << c.id);
        Dialog dialog = Parse(c.id);
        EXPECT_EQ(dialog.cx, c.cx);
        EXPECT_EQ(dialog.cy, c.cy);
        // The font fields are read only when this bit is set. Without it, pointSize and face would
        // keep their defaults and the next two checks would fail too.
        EXPECT_TRUE(dialog.style & DS_SETFONT_);
        EXPECT_EQ(dialog.pointSize, 8);
        EXPECT_EQ(dialog.face, "MS Shell Dlg");
        EXPECT_EQ(Ids(dialog), c.ids);
    }
}

// Checks every item of the Driver Settings dialog in order: its id, its rectangle and its
// WS_VISIBLE bit.
TEST_F(DialogTemplates, DriverSettingsControlsAtTheirPlaces)
{
    struct Expected
    {
        DWORD id;
        short x, y, cx, cy;
        bool visible;
    };
    // In template order; the frames and the fixed labels have the id -1.
    const Expected expected[] = {
        {Static, 6, 11, 216, 42, true},
        {IDC_UNIT_LIST, 18, 5, 102, 30, true},
        {Static, 24, 26, 48, 8, true},
        {IDC_RATE_LIST, 78, 23, 60, 30, true},
        {Static, 24, 40, 48, 8, true},
        {IDC_CLOCK_STATE, 78, 40, 126, 8, true},
        {Static, 6, 60, 216, 219, true},
        {IDC_GROUP_BUFFER, 12, 64, 204, 80, true},
        {IDC_LABEL_MIN, 17, 79, 30, 8, true},
        {IDC_BUFFER_SLIDER, 49, 72, 130, 18, true},
        {IDC_LABEL_MAX, 185, 79, 30, 8, true},
        {IDC_TICK_1, 55, 90, 8, 8, true},
        {IDC_TICK_2, 65, 90, 8, 8, true},
        {IDC_TICK_3, 75, 90, 8, 8, true},
        {IDC_TICK_4, 85, 90, 8, 8, true},
        {IDC_TICK_5, 95, 90, 8, 8, true},
        {IDC_TICK_6, 104, 90, 8, 8, true},
        {IDC_TICK_7, 115, 90, 8, 8, true},
        {IDC_TICK_8, 125, 90, 8, 8, true},
        {IDC_TICK_9, 135, 90, 8, 8, true},
        {IDC_TICK_10, 143, 90, 9, 8, true},
        {IDC_TICK_11, 157, 90, 9, 8, true},
        {IDC_TICK_MARK, 105, 97, 8, 8, true},
        {IDC_GROUP_PERFORMANCE, 26, 105, 177, 33, true},
        {IDC_LABEL_REALTIME, 34, 116, 62, 8, true},
        {IDC_LABEL_STABILITY, 34, 126, 62, 8, true},
        {IDC_REALTIME_ROW, 103, 116, 89, 8, true},
        {IDC_STABILITY_ROW, 103, 126, 89, 8, true},
        {IDC_GROUP_ASIO, 12, 147, 204, 72, true},
        {IDC_LABEL_ASIO_BUFFER, 23, 160, 175, 8, true},
        {IDC_BUFFER_SIZE, 41, 170, 105, 12, true},
        {IDC_ASIO_DIRECT_MONITOR, 23, 187, 175, 10, true},
        {IDC_LOW_LATENCY, 23, 201, 175, 14, true},
        {IDC_GROUP_WINDOWS_SOUND, 12, 222, 204, 27, true},
        {IDC_MATCH_ASIO_RATE, 23, 234, 192, 10, true},
        {IDC_MULTICHANNEL_WDM, 75, 261, 8, 10, false},
        {IDC_DEFAULT, 12, 257, 54, 14, true},
        {IdCancel, 102, 257, 54, 14, true},
        {IDC_APPLY, 162, 257, 54, 14, true},
        {IDC_SHOW_README, 7, 288, 90, 14, true},
        {IdOk, 162, 287, 60, 14, true},
    };
    Dialog dialog = Parse(IDD_DRIVER_SETTINGS);
    EXPECT_EQ(dialog.cx, 228);
    EXPECT_EQ(dialog.cy, 316);
    // Modal frame and caption, no system menu, shown in the taskbar.
    EXPECT_FALSE(dialog.style & WS_SYSMENU_);
    EXPECT_TRUE(dialog.exStyle & WS_EX_APPWINDOW_);
    // Asserted rather than expected, because the loop below indexes controls by the table's
    // length.
    ASSERT_EQ(dialog.controls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        const Control& c = dialog.controls[i];
        SCOPED_TRACE(testing::Message() << "control " << i << " id " << e.id);
        EXPECT_EQ(c.id, e.id);
        EXPECT_EQ(c.x, e.x);
        EXPECT_EQ(c.y, e.y);
        EXPECT_EQ(c.cx, e.cx);
        EXPECT_EQ(c.cy, e.cy);
        EXPECT_EQ((c.style & WS_VISIBLE_) != 0, e.visible);
    }
    // Item 9 is IDC_BUFFER_SLIDER. The trackbar class has no predefined ordinal, so only its name
    // can match.
    EXPECT_TRUE(IsClass(dialog.controls[9].className, "msctls_trackbar32", -1));
}

TEST_F(DialogTemplates, ControlClassesAndPictures)
{
    Dialog flow = Parse(IDD_SIGNAL_FLOW);
    EXPECT_TRUE(flow.exStyle & WS_EX_TOOLWINDOW_);
    EXPECT_EQ(flow.title, "");
    ASSERT_EQ(flow.controls.size(), 1u);
    // A static picture naming bitmap 246 by ordinal, at the client's origin.
    EXPECT_TRUE(IsClass(flow.controls[0].className, "Static", 0x82));
    // The picture's text field is the bitmap id in ordinal form, as NameOrOrdinal renders it.
    EXPECT_EQ(flow.controls[0].text, "#" + std::to_string(IDB_SIGNAL_FLOW));
    EXPECT_EQ(flow.controls[0].x, 0);
    EXPECT_EQ(flow.controls[0].y, 0);

    Dialog device = Parse(IDD_DEVICE_SETTINGS);
    // The indices follow the id order checked in SizesFontAndControlIds: 10 is the margin spin, 4
    // the digital-output combo box, 9 the margin edit and 1 the first digital-input button. The
    // ordinals are the predefined ones: 0x80 Button, 0x81 Edit, 0x82 Static, 0x85 ComboBox.
    EXPECT_TRUE(IsClass(device.controls[10].className, "msctls_updown32", -1));
    EXPECT_TRUE(IsClass(device.controls[4].className, "ComboBox", 0x85));
    EXPECT_TRUE(IsClass(device.controls[9].className, "Edit", 0x81));
    EXPECT_TRUE(IsClass(device.controls[1].className, "Button", 0x80));

    Dialog about = Parse(IDD_ABOUTBOX);
    // The icon item's text field names the icon group by ordinal, not by a string.
    EXPECT_EQ(about.controls[0].text, "#" + std::to_string(IDR_MAINFRAME)); // the application icon
}

TEST_F(DialogTemplates, DeviceSettingsInitialData)
{
    // The dialog initial data is stored under the dialog's own id, with the resource type
    // RT_DLGINIT_ID.
    HRSRC found =
        FindResourceW(nullptr, MAKEINTRESOURCEW(IDD_DEVICE_SETTINGS), MAKEINTRESOURCEW(RT_DLGINIT_ID));
    ASSERT_NE(found, nullptr);
    const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    const BYTE* end = p + SizeofResource(nullptr, found);
    // Items: control id, message (CB_ADDSTRING in its 16-bit form), byte count, text.
    std::vector<std::string> items;
    // Walks the items until a zero control WORD. Each bound is asserted before the bytes it covers
    // are read, so a truncated resource stops the test instead of reading past it.
    for (;;) {
        ASSERT_LE(p + 2, end);
        WORD control;
        std::memcpy(&control, p, 2);
        if (control == 0) {
            break;
        }
        // The 8-byte item head: WORD control at offset 0, WORD message at 2, DWORD byte count at
        // 4; the text follows at 8.
        ASSERT_LE(p + 8, end);
        WORD message;
        DWORD length;
        std::memcpy(&message, p + 2, 2);
        std::memcpy(&length, p + 4, 4);
        EXPECT_EQ(control, IDC_DIGITAL_OUT);
        EXPECT_EQ(message, 0x403);
        ASSERT_LE(p + 8 + length, end);
        items.emplace_back(reinterpret_cast<const char*>(p + 8));
        // The byte count includes the terminating NUL; for example 'DIRECT MIX' has 10 characters
        // and a count of 11.
        EXPECT_EQ(items.back().size() + 1, length);
        p += 8 + length;
    }
    // Order matters: these are the list's entries in the order they are added.
    EXPECT_EQ(items, (std::vector<std::string>{"DIRECT MIX", "WAVE OUT 1-2", "WAVE OUT 3-4"}));
}

} // namespace
} // namespace ResourceTest
