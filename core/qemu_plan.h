#pragma once
// The command lines of one Windows guest start: QEMU (behind the bridge
// client when bridged through one) and swtpm. A pure function of its inputs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/qemu_display.h"
#include "core/qemu_tools.h"

namespace kestrel {

struct QEMUPlan {
    std::string executable;
    std::vector<std::string> arguments;     // without the program name
    std::vector<std::string> tpmArguments;  // empty for the legacy x86 profile

    // KVM with "-cpu host" where the tools' accelerates() says so for this
    // host, else multi-threaded TCG.
    QEMUPlan(const Machine& machine, const QEMUTools& tools, const std::filesystem::path& bundle,
             const std::filesystem::path& runtime, bool resume, const HostFacts& host,
             QEMUDisplay display = QEMUDisplay::window);

    // QEMU's escape for a comma inside an option value: "," becomes ",,". The
    // one escape of every option value the plan writes.
    static std::string field(std::string_view text);
};

}  // namespace kestrel
