#pragma once
// A point in time as stored in files: seconds, with fraction, since
// 2001-01-01 00:00:00 UTC.
#include <chrono>
#include <compare>

namespace kestrel {

struct Date {
    // Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
    static constexpr double referenceOffset = 978307200.0;

    double sinceReference = 0;

    static Date now() {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return Date{std::chrono::duration<double>(since).count() - referenceOffset};
    }
    double sinceUnixEpoch() const { return sinceReference + referenceOffset; }

    auto operator<=>(const Date&) const = default;
};

}  // namespace kestrel
