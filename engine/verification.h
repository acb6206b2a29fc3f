#pragma once
// Self-test of the native engine on this host: a throw-away Linux machine in
// a temporary store under the storage root boots its firmware without an
// operating system and, while the firmware runs, is paused, resumed, saved to
// disk and restored into a second virtual machine. One report line per step.
// The machine runs this computer's own architecture, then ARM64 where that
// differs; with two runs, each run's configuration line names its
// architecture.
#include <QCoro/QCoroTask>
#include <filesystem>
#include <memory>
#include <string>

#include "core/host_facts.h"
#include "engine/hv/backend.h"

namespace kestrel::Verification {

// The report: lines starting "PASS: ", "LIMIT: " or "FAILED: ", joined with
// line feeds. Never throws; removes everything it created. Runs on backend,
// the one the library's machines run on, with the host facts they are
// checked against.
QCoro::Task<std::string> check(std::filesystem::path storageRoot, std::shared_ptr<hv::Backend> backend, HostFacts host);

// Prints the report and a line feed to standard output and returns the exit
// status: 1 when the report contains "FAILED:", else 0.
QCoro::Task<int> run(std::filesystem::path storageRoot, std::shared_ptr<hv::Backend> backend, HostFacts host);

}  // namespace kestrel::Verification
