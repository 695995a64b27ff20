// The user-interface language and how it picks one of a resource's language versions.
//
// The order follows Windows' documented fallback for a resource found without a given language:
// the thread's UI language (the user's default UI language until the thread sets one), then the
// user's and the system's default UI language, then the language-neutral version, then English;
// at each step first the exact language, then any version of the same primary language (a German
// (Austria) thread is served the German (Germany) table). When none of these exists, the first
// version in the image answers.
#include "Platform/Resources/ResourcePrivate.h"

#include <atomic>

namespace Platform {
namespace {

std::atomic<LANGID> userDefault{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)};
std::atomic<LANGID> systemDefault{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)};
thread_local LANGID threadLanguage = 0; // 0: the user's default

} // namespace

void SetDefaultUILanguages(LANGID user, LANGID system)
{
    userDefault = user;
    systemDefault = system;
}

const ResourceRecord* PickLanguageVersion(const std::vector<const ResourceRecord*>& versions)
{
    const LANGID order[] = {
        GetThreadUILanguage(),
        userDefault.load(),
        systemDefault.load(),
        MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
    };
    for (LANGID wanted : order) {
        for (const ResourceRecord* record : versions) {
            if (record->language == wanted) {
                return record;
            }
        }
        for (const ResourceRecord* record : versions) {
            if (PRIMARYLANGID(record->language) == PRIMARYLANGID(wanted)) {
                return record;
            }
        }
    }
    return versions.front();
}

} // namespace Platform

LANGID GetUserDefaultUILanguage()
{
    return Platform::userDefault;
}

LANGID GetSystemDefaultUILanguage()
{
    return Platform::systemDefault;
}

LANGID GetThreadUILanguage()
{
    return Platform::threadLanguage ? Platform::threadLanguage : Platform::userDefault.load();
}

LANGID SetThreadUILanguage(LANGID LangId)
{
    Platform::threadLanguage = LangId;
    return GetThreadUILanguage();
}
