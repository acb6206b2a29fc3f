#pragma once
// The manifest machine.json: pretty printed, keys sorted at every level,
// absent optionals left out; every required key required on reading.
#include <string>
#include <string_view>

#include "core/machine.h"

namespace kestrel {

std::string encodeManifest(const Machine& machine);
// Throws DecodingError for bytes that are not a valid manifest.
Machine decodeManifest(std::string_view bytes);

}  // namespace kestrel
