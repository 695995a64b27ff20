// The menus and accelerators as compiled: every language's menus 128 and 170 (and 132, which
// Japanese lacks) have the English structure and command ids, with texts of their own; the
// accelerator table 128 holds Alt+F4, Ctrl+O and Ctrl+S.
#include "Tests/Resources/PanelResources.h"
#include "DrvProp3/resource.h"

#include <cstring>
#include <vector>

namespace ResourceTest {
namespace {

using MenuResources = PanelResources;

// One node of a parsed menu: a popup keeps its children in items and its id stays 0, while a
// command keeps its id and has no children; the text is kept as raw UTF-16 units.
struct Item
{
    bool popup = false;
    WORD id = 0;
    std::u16string text;
    std::vector<Item> items;
};

// The documented menu template: a 4-byte header (version 0, offset 0), then items: WORD options
// (MF_POPUP 0x10, MF_END 0x80), for a command its WORD id, then the null-terminated text; a
// popup's items follow it up to the one marked MF_END.
class MenuReader
{
public:
    // Reads only within [p, end); every read checks the bytes left first, so a truncated resource
    // makes Header or Items return false instead of reading past end.
    MenuReader(const BYTE* p, const BYTE* end) : p_(p), end_(end) {}

    // True only if both header words are present and zero; it advances the reader, so it must run
    // before Items.
    bool Header()
    {
        WORD version = 0, offset = 0;
        return Word(&version) && Word(&offset) && version == 0 && offset == 0;
    }

    // Reads one level of items into *items, up to and including the first one flagged 0x80, and
    // recurses into each popup, so a nested end flag closes only the inner call. Example: options
    // 0x90 is a popup that ends its level, so its children are read and then the level returns. It
    // returns false if the data runs out before an end-flagged item; items read until then stay in
    // *items.
    bool Items(std::vector<Item>* items)
    {
        for (;;) {
            WORD options = 0;
            Item item;
            if (!Word(&options)) {
                return false;
            }
            item.popup = (options & 0x10) != 0;
            // Only commands carry an id word, so reading one for a popup would shift every later
            // field by two bytes.
            if (!item.popup && !Word(&item.id)) {
                return false;
            }
            // The text runs word by word up to a zero word; a separator (options 0, id 0, empty
            // text) comes out as a command with id 0 and no text.
            for (WORD c = 0;;) {
                if (!Word(&c)) {
                    return false;
                }
                if (c == 0) {
                    break;
                }
                item.text.push_back(char16_t(c));
            }
            // Children are read before the item is pushed, so the copy in *items holds its whole
            // subtree.
            if (item.popup && !Items(&item.items)) {
                return false;
            }
            items->push_back(item);
            // The end flag is tested after the push, so the flagged item belongs to this level.
            if (options & 0x80) {
                return true;
            }
        }
    }

private:
    // memcpy allows unaligned data and takes the word in the host's byte order; when fewer than 2
    // bytes remain it fails without moving p_.
    bool Word(WORD* w)
    {
        if (end_ - p_ < 2) {
            return false;
        }
        std::memcpy(w, p_, 2);
        p_ += 2;
        return true;
    }
    const BYTE* p_;
    const BYTE* end_;
};

// Looks up exactly this language's version of the menu; a missing menu or a parse failure is
// reported as a test failure, and the items read so far (none if it was not found) are still
// returned so the caller's checks can go on.
std::vector<Item> Menu(UINT id, LANGID language)
{
    std::vector<Item> items;
    HRSRC found = FindResourceExW(nullptr, RT_MENU, MAKEINTRESOURCEW(id), language);
    EXPECT_NE(found, nullptr) << "menu " << id << " language 0x" << std::hex << language;
    if (!found) {
        return items;
    }
    const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    MenuReader reader(p, p + SizeofResource(nullptr, found));
    EXPECT_TRUE(reader.Header());
    EXPECT_TRUE(reader.Items(&items));
    return items;
}

// The menu's shape: popups and ids in order (texts left out).
std::string Shape(const std::vector<Item>& items)
{
    std::string out;
    for (const Item& item : items) {
        if (item.popup) {
            // A popup's children go inside brackets and each command id is followed by a space;
            // e.g. a popup holding commands 5 and 0 gives "[5 0 ]".
            out += "[" + Shape(item.items) + "]";
        } else {
            out += std::to_string(item.id) + " ";
        }
    }
    return out;
}

const LANGID english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// The seven languages compared with English below.
const LANGID others[] = {
    MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN),   MAKELANGID(LANG_SPANISH, SUBLANG_SPANISH_MODERN),
    MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH),   MAKELANGID(LANG_ITALIAN, SUBLANG_ITALIAN),
    MAKELANGID(LANG_DUTCH, SUBLANG_DUTCH),     MAKELANGID(LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN),
    MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)};

TEST_F(MenuResources, EnglishMenusAsThePanelUsesThem)
{
    // 0 is a separator.
    EXPECT_EQ(Shape(Menu(IDR_MAINFRAME, english)), "[32881 0 32854 32882 57664 0 57665 ][32880 0 32852 32851 "
                                                   "0 32867 0 32870 0 [32871 32872 32873 32874 ]]");
    EXPECT_EQ(Shape(Menu(IDR_MENU_NODEV, english)), "[32854 32882 57664 0 57665 ]");
    EXPECT_EQ(
        Shape(Menu(IDR_MENU_CONTEXT, english)),
        "[32801 32802 ][32807 32808 ][32809 32810 ][33000 ][32821 32822 32823 32824 32825 32826 32827 32828 "
        "32829 32830 0 [32831 32832 32833 32834 32835 32836 32837 32838 32839 32840 ]]");
    // The ASSERT guards main[0] and main[1]; the inner indices count separators too, and they are
    // the positions fixed by the shape checked just above.
    std::vector<Item> main = Menu(IDR_MAINFRAME, english);
    ASSERT_EQ(main.size(), 2u);
    EXPECT_EQ(main[0].text, u"&Driver");
    // The text is stored raw, so the doubled ampersand that menus show as a single "&" stays
    // doubled here.
    EXPECT_EQ(main[0].items[4].text, u"&About Driver && Control Panel...");
    // The shortcut's name follows a tab in the item text.
    EXPECT_EQ(main[0].items[6].text, u"E&xit\tAlt+F4");
    EXPECT_EQ(main[1].items[2].text, u"&Save settings...\tCtrl+S");
    EXPECT_EQ(main[1].items[9].text, u"Select &Device");
    EXPECT_EQ(main[1].items[9].items[0].text, u"Device 1");
}

TEST_F(MenuResources, EveryLanguageHasTheEnglishShapeWithItsOwnTexts)
{
    for (LANGID language : others) {
        SCOPED_TRACE(testing::Message() << "language 0x" << std::hex << language);
        std::vector<UINT> menus = {IDR_MAINFRAME, IDR_MENU_NODEV};
        // Japanese has no IDR_MENU_CONTEXT, so it is checked only for the other two menus.
        if (PRIMARYLANGID(language) != LANG_JAPANESE) {
            menus.push_back(IDR_MENU_CONTEXT);
        }
        for (UINT id : menus) {
            std::vector<Item> translated = Menu(id, language);
            std::vector<Item> original = Menu(id, english);
            EXPECT_EQ(Shape(translated), Shape(original)) << "menu " << id;
            // The first popup's first item is reached only after the shapes match; the ASSERT
            // stops an empty menu from being indexed.
            ASSERT_FALSE(translated.empty());
            // A single sample text per menu shows that it is translated rather than copied from
            // English.
            EXPECT_NE(translated[0].items[0].text, original[0].items[0].text) << "menu " << id;
        }
    }
    // Japanese has no context menu of its own.
    EXPECT_EQ(FindResourceExW(nullptr, RT_MENU, MAKEINTRESOURCEW(IDR_MENU_CONTEXT),
                              MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)),
              nullptr);
}

TEST_F(MenuResources, AcceleratorTable)
{
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME), RT_ACCELERATOR);
    ASSERT_NE(found, nullptr);
    const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    // Entries are 8 bytes each, so a size of 24 means exactly three entries.
    const DWORD size = SizeofResource(nullptr, found);
    // Entries of 8 bytes: flags, key, command, padding; the last one's flags carry 0x80.
    ASSERT_EQ(size, 3u * 8u);
    struct Entry
    {
        WORD flags, key, command;
    };
    // Only the third expected entry carries the end-of-table flag.
    const WORD last = 0x80;
    const Entry expected[] = {
        {WORD(FVIRTKEY | FNOINVERT | FALT), VK_F4, ID_APP_EXIT},
        {WORD(FVIRTKEY | FNOINVERT | FCONTROL), 'O', ID_FILE_LOAD},
        {WORD(FVIRTKEY | FNOINVERT | FCONTROL | last), 'S', ID_FILE_SAVE},
    };
    // Fields sit at offsets 0, 2 and 4 of each entry, so entry 2 starts at byte 16; the padding
    // word at offset 6 is not checked.
    for (int i = 0; i < 3; ++i) {
        Entry e;
        std::memcpy(&e.flags, p + 8 * i, 2);
        std::memcpy(&e.key, p + 8 * i + 2, 2);
        std::memcpy(&e.command, p + 8 * i + 4, 2);
        EXPECT_EQ(e.flags, expected[i].flags) << i;
        EXPECT_EQ(e.key, expected[i].key) << i;
        EXPECT_EQ(e.command, expected[i].command) << i;
    }
}

} // namespace
} // namespace ResourceTest
