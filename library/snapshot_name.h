#pragma once
// The name of a snapshot taken now: the date in abbreviated form and the
// time in short form, as the user's locale writes them (for English:
// "Dec 15, 2026, 4:41 AM").
#include <chrono>
#include <string>

namespace kestrel {

// locale is an ICU or POSIX locale name ("en_US", "de_DE.UTF-8"); empty
// means the process's default locale.
std::string snapshotName(std::chrono::system_clock::time_point when, const std::string& locale = {});

}  // namespace kestrel
