/*
 * Hands the moment and locale unchanged to abbreviatedDateTime, whose text becomes the name.
 */
#include "library/snapshot_name.h"

#include "library/date_text.h"

namespace kestrel {

std::string snapshotName(std::chrono::system_clock::time_point when, const std::string& locale) {
    return abbreviatedDateTime(when, locale);
}

}  // namespace kestrel
