#pragma once
// The run state of one machine as the library shows it. The raw value of each
// case is its display text.
#include <optional>
#include <string_view>

namespace kestrel {

enum class RunState { stopped, saved, starting, running, paused, installing, busy, stopping };

std::string_view rawValue(RunState state);
// Exactly the eight display texts; anything else gives nothing.
std::optional<RunState> runStateFromRaw(std::string_view raw);

// Stopped or saved: the only states in which hardware, disk or snapshots may
// change.
constexpr bool atRest(RunState state) { return state == RunState::stopped || state == RunState::saved; }

}  // namespace kestrel
