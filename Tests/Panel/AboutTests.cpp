// The About box and the profile values: texts from the product information key or the string
// table, the warning switch written by OK only, per-language profile keys, the About command.
#include "DrvProp3/AboutDlg.h"
#include "DrvProp3/Profile.h"
#include "DrvProp3/resource.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/WideString.h"
#include "Platform/Resources/ResourceHost.h"
#include "ShellFixture.h"

#include <functional>
#include <map>

namespace PanelTest {
namespace {

// Runs the About box modally: `act` sees it initialised, then it ends with `button`.
class ScriptedAbout : public CAboutDlg
{
public:
    // Calls the base first so the texts, title and check box are already filled in when they are
    // captured, then lets `act` change the controls, and only then posts `button`. Because the
    // command is posted, not sent, it is handled by the modal loop of DoModal after initialisation
    // has returned, so every capture here shows the state the box opened with.
    BOOL OnInitDialog() override
    {
        BOOL result = CAboutDlg::OnInitDialog();
        ++opened;
        title = Platform::HostWindowText(m_hWnd);
        // Each control's text is kept under its control id, so a test can read any of the four
        // with `texts[id]`.
        for (int id : {IDC_ABOUT_VERSION, IDC_ABOUT_COPYRIGHT, IDC_ABOUT_ASIO, IDC_ABOUT_WARNING}) {
            texts[id] = Platform::HostWindowText(::GetDlgItem(m_hWnd, id));
        }
        // Read before `act` runs, so `checked` is the state loaded from the profile; a tick or
        // untick from `act` does not show here.
        checked = ::IsDlgButtonChecked(m_hWnd, IDC_ABOUT_WARNING) == BST_CHECKED;
        if (act) {
            act(*this);
        }
        // The button decides the closing path: IDOK runs the box's OK handling, and IDCANCEL ends
        // it without that.
        PostMessage(WM_COMMAND, button, 0);
        return result;
    }
    // Optional step run inside OnInitDialog; when it is empty, the box closes untouched.
    std::function<void(ScriptedAbout&)> act;
    UINT button = IDOK;
    int opened = 0;
    std::u16string title;
    std::map<int, std::u16string> texts;
    bool checked = false;
};

// Loads the resource string through CString so the expected text comes from the same string table
// the box reads.
std::u16string StringOf(UINT id)
{
    CString text;
    text.LoadString(id);
    return Platform::WideToU16(text);
}

class AboutBox : public ShellFixture
{
protected:
    // Deleting the product key before the program starts means every test begins with the string
    // table fallbacks unless it writes values itself.
    void SetUp() override
    {
        ShellFixture::SetUp();
        Platform::DeleteRegistryKey(ProductKey());
        ASSERT_TRUE(StartProgram());
    }
    // Each call replaces the previous box, so a returned reference stays valid only until the next
    // Open. DoModal blocks until the posted `button` closes the box.
    ScriptedAbout& Open(std::function<void(ScriptedAbout&)> act = nullptr, UINT button = IDOK)
    {
        about_ = std::make_unique<ScriptedAbout>();
        about_->act = std::move(act);
        about_->button = button;
        about_->DoModal();
        return *about_;
    }
    std::unique_ptr<ScriptedAbout> about_;
};

TEST_F(AboutBox, WithoutTheProductKeyTheTextsComeFromTheStringTable)
{
    ScriptedAbout& about = Open();
    EXPECT_EQ(about.title, u"TALO-STATION Control Panel");
    // Nothing after the product text; "&&" shows as one ampersand in the static.
    EXPECT_EQ(about.texts[IDC_ABOUT_VERSION], u"TALO-STATION Driver && Control Panel ");
    EXPECT_EQ(about.texts[IDC_ABOUT_COPYRIGHT], StringOf(IDS_ABOUT_COPYRIGHT));
    EXPECT_FALSE(about.texts[IDC_ABOUT_COPYRIGHT].empty());
    EXPECT_EQ(about.texts[IDC_ABOUT_ASIO], StringOf(IDS_ASIO_CREDIT));
    EXPECT_EQ(about.texts[IDC_ABOUT_WARNING], u"Shows a warning about the audio ports that cannot be used.");
    EXPECT_TRUE(about.checked);
    EXPECT_FALSE(ReadmeExists());
}

// A value is shown only if its stored size, 2 × (characters + 1) bytes, stays below 360. So 178
// characters (358 bytes) are shown and 179 characters (360 bytes) fall back.
TEST_F(AboutBox, ValuesOf360BytesOrMoreCountAsAbsent)
{
    struct Case
    {
        size_t characters; // stored with a terminating null: bytes = 2 * (characters + 1)
        bool shown;
    };
    const Case cases[] = {{5, true}, {178, true}, {179, false}, {199, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        std::string version(c.characters, '7');
        std::string copyright(c.characters, 'c');
        ASSERT_TRUE(Platform::SetRegistryString(ProductKey(), "version", version));
        ASSERT_TRUE(Platform::SetRegistryString(ProductKey(), "copyright", copyright));
        ScriptedAbout& about = Open();
        std::u16string line = u"TALO-STATION Driver && Control Panel ";
        if (c.shown) {
            // The version is appended straight after the trailing space of the fixed product text.
            line += std::u16string(c.characters, u'7');
        }
        EXPECT_EQ(about.texts[IDC_ABOUT_VERSION], line);
        EXPECT_EQ(about.texts[IDC_ABOUT_COPYRIGHT],
                  c.shown ? std::u16string(c.characters, u'c') : StringOf(IDS_ABOUT_COPYRIGHT));
    }
}

TEST_F(AboutBox, AVersionStoredWithoutItsNullOrWithTextAfterANullIsCutThere)
{
    // The size includes the inner null, "junk" and the final null, which is 9 char16_t or 18
    // bytes; only "2.0" before the first null is expected.
    const char16_t withInnerNull[] = u"2.0\0junk";
    ASSERT_TRUE(
        Platform::SetRegistryValue(ProductKey(), "version", REG_SZ, withInnerNull, sizeof withInnerNull));
    EXPECT_EQ(Open().texts[IDC_ABOUT_VERSION], u"TALO-STATION Driver && Control Panel 2.0");
    // Six bytes with no terminator at all are still read as the three characters "3.1".
    const char16_t noNull[] = {u'3', u'.', u'1'};
    ASSERT_TRUE(Platform::SetRegistryValue(ProductKey(), "version", REG_SZ, noNull, sizeof noNull));
    EXPECT_EQ(Open().texts[IDC_ABOUT_VERSION], u"TALO-STATION Driver && Control Panel 3.1");
}

TEST_F(AboutBox, TheWarningSwitchIsWrittenByOkOnly)
{
    auto untick = [](ScriptedAbout& a) { ::CheckDlgButton(a.m_hWnd, IDC_ABOUT_WARNING, BST_UNCHECKED); };
    auto tick = [](ScriptedAbout& a) { ::CheckDlgButton(a.m_hWnd, IDC_ABOUT_WARNING, BST_CHECKED); };

    // Cancel after unticking writes nothing, so the value stays absent and the profile still
    // reports the default of showing the warning.
    Open(untick, IDCANCEL);
    EXPECT_FALSE(Platform::GetRegistryDword(ProfileKey(), "ShowWarnSilence").has_value());
    EXPECT_TRUE(ProfileShowWarning());

    Open(untick, IDOK);
    EXPECT_EQ(Platform::GetRegistryDword(ProfileKey(), "ShowWarnSilence"), 0u);
    EXPECT_FALSE(ProfileShowWarning());
    // Reopening only reads the profile: the box now opens unticked from the stored 0.
    EXPECT_FALSE(Open(nullptr, IDCANCEL).checked);

    Open(tick, IDOK);
    EXPECT_EQ(Platform::GetRegistryDword(ProfileKey(), "ShowWarnSilence"), 1u);
    EXPECT_TRUE(Open(nullptr, IDCANCEL).checked);
}

// Closes the first dialog the thread shows (by a timer of a helper window) and keeps its title.
class DialogCloser : public CWnd
{
public:
    // The helper popup exists only to own timer 7, firing every 10 ms. It must be armed before the
    // About command, because the box's modal loop then blocks the test, and that loop is what
    // dispatches the timer.
    void Arm()
    {
        CreateEx(0, nullptr, L"closer", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr);
        SetTimer(7, 10);
    }
    // Finds the first visible top-level window of the standard dialog class, keeps its version
    // text and cancels it. The timer is killed only after a hit, so it keeps polling until the box
    // has appeared.
    void OnTimer(UINT_PTR)
    {
        HWND found = nullptr;
        ::EnumWindows(
            [](HWND hwnd, LPARAM out) {
                if (Platform::HostClassName(hwnd) == u"#32770" && ::IsWindowVisible(hwnd)) {
                    *reinterpret_cast<HWND*>(out) = hwnd;
                    // Returning FALSE stops EnumWindows at the first match.
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (found != nullptr) {
            version = Platform::HostWindowText(::GetDlgItem(found, IDC_ABOUT_VERSION));
            ::PostMessageW(found, WM_COMMAND, IDCANCEL, 0);
            KillTimer(7);
        }
    }
    std::u16string version;
    DECLARE_MESSAGE_MAP()
};

// Routes WM_TIMER to OnTimer; without it the closer would never fire.
BEGIN_MESSAGE_MAP(DialogCloser, CWnd)
ON_WM_TIMER()
END_MESSAGE_MAP()

TEST_F(AboutBox, TheAboutCommandOpensItFromBothMenus)
{
    for (bool unit : {false, true}) {
        SCOPED_TRACE(unit ? "menu 128" : "menu 170");
        if (unit) {
            Plug();
            // The first pass has no unit. The second plugs one and runs 17 × 30 + 30 = 540 before
            // checking that the frame's menu has two popups.
            Run(17 * 30 + 30);
            ASSERT_EQ(MenuPopups(), 2);
        }
        DialogCloser closer;
        closer.Arm();
        ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_APP_ABOUT));
        // The command arrives from the message loop; the box's own loop runs until it closes.
        Run(200);
        // SetUp removed the product key, so the line ends after the product text.
        EXPECT_EQ(closer.version, u"TALO-STATION Driver && Control Panel ");
        // The helper window is destroyed in each pass, so the next pass arms a new closer of its
        // own.
        closer.DestroyWindow();
    }
}

TEST_F(AboutBox, EachUiLanguageKeepsItsOwnProfileValues)
{
    // Turns always-on-top on while the UI is English, so the English key gets AlwaysTop = 1 when
    // the program ends.
    ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_ALWAYS_ON_TOP));
    Run(30);
    EndProgram();
    const LANGID german = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
    const LANGID english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    struct Language
    {
        LANGID restore;
        // Restores English when the scope ends, even when an ASSERT below returns early.
        ~Language() { Platform::SetDefaultUILanguages(restore, restore); }
    } language{english};
    Platform::SetDefaultUILanguages(german, german);
    ASSERT_TRUE(StartProgram());
    EXPECT_EQ(Platform::HostWindowText(FrameWindow()), u"TALO-STATION Bedienfeld");
    // The German key starts without a value: the English one is not read.
    EXPECT_EQ(Frame().topMost, 0);
    // The default IDOK applies the untick, so 0 goes to the German key only.
    Open([](ScriptedAbout& a) { ::CheckDlgButton(a.m_hWnd, IDC_ABOUT_WARNING, BST_UNCHECKED); });
    EndProgram();
    // The English key keeps its own values: AlwaysTop 1 and no ShowWarnSilence.
    EXPECT_EQ(Platform::GetRegistryDword(ProfileKey(), "AlwaysTop"), 1u);
    EXPECT_FALSE(Platform::GetRegistryDword(ProfileKey(), "ShowWarnSilence").has_value());
    EXPECT_EQ(Platform::GetRegistryDword(ProfileKey("TALO-STATION Bedienfeld"), "AlwaysTop"), 0u);
    EXPECT_EQ(Platform::GetRegistryDword(ProfileKey("TALO-STATION Bedienfeld"), "ShowWarnSilence"), 0u);
}

} // namespace
} // namespace PanelTest
