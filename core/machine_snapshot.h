#pragma once
// The record of one stopped-machine snapshot, stored as snapshot.json.
#include <string>
#include <string_view>

#include "core/date.h"
#include "core/uuid.h"

namespace kestrel {

struct MachineSnapshot {
    UUID id;
    UUID machineID;
    std::string name;
    Date createdAt;

    static MachineSnapshot make(UUID machineID, std::string name) {
        return MachineSnapshot{UUID::random(), machineID, std::move(name), Date::now()};
    }
    bool operator==(const MachineSnapshot&) const = default;
};

std::string encodeSnapshotRecord(const MachineSnapshot& snapshot);  // compact JSON
MachineSnapshot decodeSnapshotRecord(std::string_view bytes);       // throws DecodingError

}  // namespace kestrel
