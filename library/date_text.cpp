/*
 * Turns a point in time into localized UTF-8 text: both overloads reduce their argument to
 * milliseconds since the Unix epoch, the unit of ICU's UDate, and one formatter does the rest.
 */
#include "library/date_text.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace kestrel {

namespace {

icu::Locale userLocale() {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset, so the search goes on to the next one.
        if (value && *value) return icu::Locale::createCanonical(value);
    }
    return icu::Locale::getDefault();
}

std::string formatted(UDate milliseconds, const std::string& locale) {
    // ICU's medium date is the abbreviated one (month abbreviation, day,
    // year); its short time gives hours and minutes.
    const icu::Locale chosen = locale.empty() ? userLocale() : icu::Locale::createCanonical(locale.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, chosen));
    icu::UnicodeString text;
    // Without a format, text stays empty and the caller gets an empty string.
    if (format) format->format(milliseconds, text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace

std::string abbreviatedDateTime(std::chrono::system_clock::time_point when, const std::string& locale) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return formatted(static_cast<UDate>(milliseconds), locale);
}

std::string abbreviatedDateTime(Date date, const std::string& locale) {
    // Rounds down before 1970 too: -0.0005 seconds is -0.5 ms and becomes -1, where a cast to an
    // integer would give 0.
    return formatted(std::floor(date.sinceUnixEpoch() * 1000.0), locale);
}

}  // namespace kestrel
