/*
 * Converts a snapshot record to compact JSON and back, using the same four keys in both
 * directions.
 */
#include "core/machine_snapshot.h"

#include "core/json_fields.h"

namespace kestrel {

using namespace JSONFields;

std::string encodeSnapshotRecord(const MachineSnapshot& snapshot) {
    const JSON object = {{"id", snapshot.id.text()},
                         {"machineID", snapshot.machineID.text()},
                         {"name", snapshot.name},
                         {"createdAt", snapshot.createdAt.sinceReference}};
    // Invalid UTF-8 in the name becomes replacement characters instead of making dump throw.
    return object.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

MachineSnapshot decodeSnapshotRecord(std::string_view bytes) {
    const JSON object = parseObject(bytes, "snapshot record");
    // Initialisation is positional, so keep the struct's field order; swapping the two UUIDs would
    // still compile.
    return MachineSnapshot{uuid(require(object, "id"), "id"), uuid(require(object, "machineID"), "machineID"),
                           JSONFields::string(require(object, "name"), "name"),
                           date(require(object, "createdAt"), "createdAt")};
}

}  // namespace kestrel
