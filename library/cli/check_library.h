#pragma once
// `kestrel-vm check-library [--clean] [--json]`: the leftovers of
// interrupted work in the storage root, with the space each takes; with
// --clean they go to the Trash, except those of a machine in use. Runs in the
// calling process, whoever serves the root: the machines' leases keep it off
// anything at work.
#include <filesystem>

#include "library/cli/command_line.h"
#include "library/cli/commands.h"

namespace kestrel::cli {

int checkLibrary(const Invocation& invocation, const std::filesystem::path& root, CommandOutput& output);

// Decimal units, as file managers show sizes: "0 bytes", "512 bytes",
// "4.1 kB", "1.2 GB".
std::string sizeText(std::uintmax_t bytes);

}  // namespace kestrel::cli
