// LoadStringW over the panel's string tables: the language the thread's UI language picks, the
// fallback for a language the program lacks, and the buffer rules.
#include "Tests/Resources/PanelResources.h"
#include "DrvProp3/resource.h"

namespace ResourceTest {
namespace {

using LoadString = PanelResources;

constexpr LANGID German = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
constexpr LANGID Japanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);
constexpr LANGID Korean = MAKELANGID(0x12, SUBLANG_DEFAULT); // a language the panel lacks

// For each language the program has, the thread's UI language alone picks the table. Three strings
// must come back in that language, including a readme path of its own.
TEST_F(LoadString, EachLanguageHasItsOwnTable)
{
    struct Case
    {
        LANGID language;
        const char* noDevice;
        const char* close;
        const char* readme;
    };
    const Case cases[] = {
        {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), "The device could not be found.", "Close",
         "Readme\\Readme_EN.htm"},
        {German, "Das Gerät wurde nicht gefunden.", "Schließen", "Readme\\Readme_DE.htm"},
        {MAKELANGID(LANG_SPANISH, SUBLANG_SPANISH_MODERN), "No se ha encontrado el dispositivo.", "Cerrar",
         "Readme\\Readme_ES.htm"},
        {MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), "Le périphérique est introuvable.", "Fermer",
         "Readme\\Readme_FR.htm"},
        {MAKELANGID(LANG_ITALIAN, SUBLANG_ITALIAN), "Impossibile trovare il dispositivo.", "Chiudi",
         "Readme\\Readme_IT.htm"},
        {MAKELANGID(LANG_DUTCH, SUBLANG_DUTCH), "Het apparaat is niet gevonden.", "Sluiten",
         "Readme\\Readme_NL.htm"},
        {MAKELANGID(LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN), "O dispositivo não foi encontrado.",
         "Fechar", "Readme\\Readme_PT.htm"},
        {Japanese, "デバイスが見つかりません。", "閉じる", "Readme\\Readme_JP.htm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "language 0x" << std::hex << c.language);
        SetThreadUILanguage(c.language);
        EXPECT_EQ(String(IDS_NO_DEVICE), c.noDevice);
        EXPECT_EQ(String(IDS_CLOSE), c.close);
        EXPECT_EQ(String(IDS_README_PATH), c.readme);
        // The Default button's text exists in every language, so the button is never blank.
        EXPECT_FALSE(String(IDS_DEFAULT).empty());
    }
}

// For each translated language and each id, the translation must be non-empty and carry the same
// placeholders as English. English is loaded second, after switching the thread back, and the
// trace is built after both loads so it shows the English text.
TEST_F(LoadString, EveryStringOfEnglishExistsInEachLanguage)
{
    const UINT ids[] = {IDS_DEFAULT,
                        IDS_CONFIRM_INITIALIZE,
                        IDS_CONFIRM_APPLY,
                        IDS_NO_DEVICE,
                        IDS_ABOUT_VERSION,
                        IDS_ABOUT_COPYRIGHT,
                        IDS_DRIVER_SETTINGS,
                        IDS_CONNECT_DEVICE,
                        IDS_DEVICE_IN_USE,
                        IDS_POWER_CYCLE,
                        IDS_DISCONNECTED,
                        IDS_AUDIO_BUFFER_SIZE,
                        IDS_MIN,
                        IDS_MAX,
                        IDS_ASIO_SETTING,
                        IDS_ASIO_DIRECT_MONITOR,
                        IDS_ASIO_CREDIT,
                        IDS_MULTICHANNEL_WDM,
                        IDS_SHOW_README,
                        IDS_CLOSE,
                        IDS_REVERT,
                        IDS_APPLY,
                        IDS_README_PATH,
                        IDS_REAL_TIME,
                        IDS_STABILITY,
                        IDS_ASIO_BUFFER_SIZE,
                        IDS_PERFORMANCE,
                        IDS_FILE_FILTER,
                        IDS_READ_FAILED,
                        IDS_SAVE_FAILED,
                        IDS_WARNING_TITLE,
                        IDS_WARNING_HIDE,
                        IDS_WARNING_192K,
                        IDS_ABOUT_WARNING,
                        IDS_CLOCK_INTERNAL,
                        IDS_CLOCK_EXTERNAL,
                        IDS_CLOCK_UNLOCK,
                        IDS_BUFFER_SAMPLES,
                        IDS_BUFFER_UNKNOWN,
                        IDS_WINDOWS_SOUND,
                        IDS_MATCH_ASIO_RATE,
                        IDS_DEVICE_SETTINGS,
                        IDS_MARGIN,
                        IDS_VERSION,
                        IDS_APP_NAME,
                        IDS_LOW_LATENCY};
    const LANGID languages[] = {German,
                                MAKELANGID(LANG_SPANISH, SUBLANG_SPANISH_MODERN),
                                MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH),
                                MAKELANGID(LANG_ITALIAN, SUBLANG_ITALIAN),
                                MAKELANGID(LANG_DUTCH, SUBLANG_DUTCH),
                                MAKELANGID(LANG_PORTUGUESE, SUBLANG_PORTUGUESE_BRAZILIAN),
                                Japanese};
    for (LANGID language : languages) {
        for (UINT id : ids) {
            SetThreadUILanguage(language);
            const std::string translated = String(id);
            SetThreadUILanguage(english);
            const std::string original = String(id);
            SCOPED_TRACE(testing::Message() << "language 0x" << std::hex << language << std::dec
                                            << ", string " << id << " (" << original << ")");
            EXPECT_FALSE(translated.empty());
            // Placeholders the program fills in survive the translation, in the same order.
            auto markers = [](const std::string& text) {
                std::string found;
                for (size_t i = 0; i < text.size(); ++i) {
                    if (text[i] == '%') {
                        size_t end = i + 1;
                        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                            ++end;
                        }
                        found += text.substr(i, end + 1 - i);
                    } else if (text.compare(i, 9, "__MODEL__") == 0) {
                        found += "M";
                    } else if (text.compare(i, 11, "__VERSION__") == 0) {
                        found += "V";
                    } else if (text[i] == '|') {
                        found += "|";
                    }
                }
                return found;
            };
            EXPECT_EQ(markers(translated), markers(original));
        }
    }
}

// Each case sets the user's and system's default UI languages, then the thread's, and checks which
// table serves IDS_NO_DEVICE. The order tried is the thread's exact language, then its primary
// language, the user's default, the system's default, and finally English.
TEST_F(LoadString, LanguageFallback)
{
    struct Case
    {
        const char* what;
        LANGID thread;
        LANGID user;
        LANGID system;
        const char* expected;
    };
    const Case cases[] = {
        {"a sublanguage the program lacks takes its primary language", MAKELANGID(LANG_GERMAN, 0x03), english,
         english, "Das Gerät wurde nicht gefunden."},
        {"a missing language falls back to the user's default", Korean, German, english,
         "Das Gerät wurde nicht gefunden."},
        {"then to the system's default", Korean, Korean, Japanese, "デバイスが見つかりません。"},
        {"then to English", Korean, Korean, Korean, "The device could not be found."},
        {"the thread's language unset follows the user's default", 0, Japanese, english,
         "デバイスが見つかりません。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the thread's language, so the case whose thread value is 0 resolves against
        // this case's defaults.
        Platform::SetDefaultUILanguages(c.user, c.system);
        SetThreadUILanguage(c.thread);
        EXPECT_EQ(String(IDS_NO_DEVICE), c.expected);
    }
}

// The UI language is per thread. A new thread starts from the user's default, not from its
// creator's setting, and setting it there leaves this thread's German in place.
TEST_F(LoadString, ThreadLanguageIsPerThread)
{
    SetThreadUILanguage(German);
    EXPECT_EQ(GetThreadUILanguage(), German);
    EXPECT_EQ(GetUserDefaultUILanguage(), english);
    // Another thread of the process starts with the user's default and sets its own.
    struct Seen
    {
        LANGID initial = 0;
        std::string text;
    } seen;
    // A captureless lambda converts to a thread start routine. seen is passed as the context and
    // stays alive because this function waits for the thread before reading it or returning.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            auto* seen = static_cast<Seen*>(context);
            seen->initial = GetThreadUILanguage();
            SetThreadUILanguage(Japanese);
            seen->text = String(IDS_CLOSE);
            return 0;
        },
        &seen, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(seen.initial, english);
    EXPECT_EQ(seen.text, "閉じる");
    EXPECT_EQ(String(IDS_CLOSE), "Schließen");
    // Passing 0 clears the thread's setting; the value returned is the language now in effect, the
    // user's default.
    EXPECT_EQ(SetThreadUILanguage(0), english);
}

// FindResourceW follows the thread's language as well. Each result is compared with an
// explicit-language lookup to show which language's menu it picked.
TEST_F(LoadString, MenusFollowTheLanguageAndTheContextMenuFallsBack)
{
    SetThreadUILanguage(Japanese);
    HRSRC main = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME), RT_MENU);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main, FindResourceExW(nullptr, RT_MENU, MAKEINTRESOURCEW(IDR_MAINFRAME), Japanese));
    // No Japanese context menu: the user's default language (English) serves it.
    HRSRC context = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_MENU_CONTEXT), RT_MENU);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context, FindResourceExW(nullptr, RT_MENU, MAKEINTRESOURCEW(IDR_MENU_CONTEXT), english));
}

TEST_F(LoadString, BufferRules)
{
    // Eight units: room for 7 characters and the terminator.
    WCHAR buffer[8];
    // Truncated to the buffer, always terminated; the count excludes the null.
    EXPECT_EQ(LoadStringW(nullptr, IDS_NO_DEVICE, buffer, 8), 7);
    EXPECT_EQ(Utf8(buffer, 7), "The dev");
    EXPECT_EQ(int(buffer[7]), 0);
    // A one-unit buffer has room only for the terminator, so 0 characters are copied.
    EXPECT_EQ(LoadStringW(nullptr, IDS_NO_DEVICE, buffer, 1), 0);
    EXPECT_EQ(int(buffer[0]), 0);
    // A zero-sized buffer receives a read-only pointer to the unterminated string.
    const WCHAR* direct = nullptr;
    // With a size of 0, the buffer argument is taken as the address of a pointer, which receives
    // the string inside the resource itself. The return is its length: 30 for 'The device could
    // not be found.'.
    int length = LoadStringW(nullptr, IDS_NO_DEVICE, reinterpret_cast<LPWSTR>(&direct), 0);
    ASSERT_EQ(length, 30);
    // Utf8 gets the length because the pointed-to text has no terminator.
    EXPECT_EQ(Utf8(direct, length), "The device could not be found.");
    // "&&" is stored as written: the static control shows it as one "&".
    EXPECT_EQ(String(IDS_ABOUT_VERSION), "__MODEL__ Driver && Control Panel __VERSION__");
    EXPECT_EQ(String(IDS_SHOW_README), "Show \"README\"");
    // The line break follows the first sentence directly: 'Device is currently being used.' is 31
    // characters, so '\n' sits at index 31.
    EXPECT_EQ(String(IDS_DEVICE_IN_USE).find('\n'), std::string("Device is currently being used.").size());
}

// A missing string returns 0, still terminates the buffer and sets ERROR_RESOURCE_NAME_NOT_FOUND.
// A null buffer with a nonzero size is rejected with ERROR_INVALID_PARAMETER.
TEST_F(LoadString, AbsentStrings)
{
    WCHAR buffer[16] = {L'x'};
    struct Case
    {
        const char* what;
        UINT id;
    };
    const Case cases[] = {
        {"a hole in an existing block", IDS_DEFAULT + 1},
        {"a block that does not exist", 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case, so a 0 in buffer[0] shows that this call wrote the terminator.
        buffer[0] = L'x';
        SetLastError(0);
        EXPECT_EQ(LoadStringW(nullptr, c.id, buffer, 16), 0);
        EXPECT_EQ(int(buffer[0]), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    }
    SetLastError(0);
    EXPECT_EQ(LoadStringW(nullptr, IDS_CLOSE, nullptr, 16), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

} // namespace
} // namespace ResourceTest
