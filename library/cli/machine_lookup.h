#pragma once
// How the command line names machines and snapshots: an exact name, an id, or
// a unique prefix of an id of at least four characters (either case). A name
// or prefix that fits several, or none, is refused with the candidates, so
// that the user can say which one was meant.
#include <string_view>
#include <vector>

#include "core/machine.h"
#include "core/machine_snapshot.h"

namespace kestrel::cli {

// Throws VMError (kind invalid) naming the candidates.
const Machine& findMachine(const std::vector<Machine>& machines, std::string_view reference);
const MachineSnapshot& findSnapshot(const std::vector<MachineSnapshot>& snapshots, std::string_view reference);

}  // namespace kestrel::cli
