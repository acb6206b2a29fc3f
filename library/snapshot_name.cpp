#include "library/snapshot_name.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace kestrel {

std::string snapshotName(std::chrono::system_clock::time_point when, const std::string& locale) {
    // ICU's medium date is the abbreviated one (month abbreviation, day,
    // year); its short time gives hours and minutes.
    const icu::Locale chosen =
        locale.empty() ? icu::Locale::getDefault() : icu::Locale::createCanonical(locale.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, chosen));
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    icu::UnicodeString text;
    if (format) format->format(static_cast<UDate>(milliseconds), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace kestrel
