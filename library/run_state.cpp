/*
 * Maps run states to their display texts and back through one table, so that both directions
 * agree; texts match exactly, case included.
 */
#include "library/run_state.h"

#include <array>
#include <utility>

namespace kestrel {

namespace {
// The size must grow with the rows: a spare entry would pair an empty text with stopped, and an
// empty string would then read as that state.
constexpr std::array<std::pair<RunState, std::string_view>, 8> texts{{
    {RunState::stopped, "Stopped"},
    {RunState::saved, "Saved session"},
    {RunState::starting, "Starting"},
    {RunState::running, "Running"},
    {RunState::paused, "Paused"},
    {RunState::installing, "Installing"},
    {RunState::busy, "Working"},
    {RunState::stopping, "Shutting down"},
}};
}  // namespace

std::string_view rawValue(RunState state) {
    for (const auto& [value, text] : texts)
        if (value == state) return text;
    return {};
}

std::optional<RunState> runStateFromRaw(std::string_view raw) {
    for (const auto& [value, text] : texts)
        if (text == raw) return value;
    return std::nullopt;
}

}  // namespace kestrel
