#pragma once
// Points in time as the user reads them, in the window and on the terminal
// alike: the date in abbreviated form and the time in short form, as the
// user's locale writes them (for English: "Dec 15, 2026, 2:10 PM"). Files and
// JSON output keep their own machine-readable forms.
#include <chrono>
#include <string>

#include "core/date.h"

namespace kestrel {

// locale is an ICU or POSIX locale name ("en_US", "de_DE.UTF-8"); empty
// means the user's: LC_ALL, else LC_TIME, else LANG, as the C library
// chooses the locale of dates.
std::string abbreviatedDateTime(std::chrono::system_clock::time_point when, const std::string& locale = {});
std::string abbreviatedDateTime(Date date, const std::string& locale = {});

}  // namespace kestrel
