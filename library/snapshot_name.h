#pragma once
// The name of a snapshot taken now, when the user gives none: the moment as
// every date is shown (date_text.h; for English: "Dec 15, 2026, 4:41 AM").
#include <chrono>
#include <string>

namespace kestrel {

// locale is an ICU or POSIX locale name ("en_US", "de_DE.UTF-8"); empty
// means the user's.
std::string snapshotName(std::chrono::system_clock::time_point when, const std::string& locale = {});

}  // namespace kestrel
