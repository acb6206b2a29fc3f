#pragma once
// The record of one stopped-machine snapshot, stored as snapshot.json.
#include <string>
#include <string_view>

#include "core/date.h"
#include "core/uuid.h"

namespace kestrel {

struct MachineSnapshot {
    Uuid id;
    Uuid machineID;
    std::string name;
    Date createdAt;

    static MachineSnapshot make(Uuid machineID, std::string name) {
        return MachineSnapshot{Uuid::random(), machineID, std::move(name), Date::now()};
    }
    bool operator==(const MachineSnapshot&) const = default;
};

std::string encodeSnapshotRecord(const MachineSnapshot& snapshot);  // compact JSON
MachineSnapshot decodeSnapshotRecord(std::string_view bytes);       // throws DecodingError

}  // namespace kestrel
