#pragma once
// Named points at each file-system step of create, snapshot and restore. Tests
// install a hook that returns an errno to simulate that step failing, or kills
// the process there; without a hook a point costs one branch and returns 0.
#include <functional>
#include <string_view>

namespace kestrel::FaultPoints {

using Hook = std::function<int(std::string_view step)>;

void setHook(Hook hook);  // an empty hook removes it
int point(std::string_view step);

}  // namespace kestrel::FaultPoints
