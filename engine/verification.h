#pragma once
// Self-test of the native engine on this host: a throw-away Linux machine in
// a temporary store under the storage root boots its firmware without an
// operating system and, while the firmware runs, is paused, resumed, saved to
// disk and restored into a second virtual machine. One report line per step.
#include <QCoro/QCoroTask>
#include <filesystem>
#include <string>

namespace kestrel::Verification {

// The report: lines starting "PASS: ", "LIMIT: " or "FAILED: ", joined with
// line feeds. Never throws; removes everything it created.
QCoro::Task<std::string> check(std::filesystem::path storageRoot);

// Prints the report and a line feed to standard output and returns the exit
// status: 1 when the report contains "FAILED:", else 0.
QCoro::Task<int> run(std::filesystem::path storageRoot);

}  // namespace kestrel::Verification
