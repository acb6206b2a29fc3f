#pragma once
// What the command line prints: tables for people, one JSON document for
// programs. Pure functions of what they are given, so that the keys and
// columns stay stable. A run state is always written as its display text.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/machine.h"
#include "core/machine_snapshot.h"
#include "engine/usb_devices.h"
#include "library/command_request.h"
#include "library/run_state.h"

namespace kestrel::cli {

// One machine as list and show print it.
struct MachineView {
    const Machine* machine = nullptr;
    RunState state = RunState::stopped;
};

// Everything show prints beyond the manifest.
struct MachineDetail {
    const Machine* machine = nullptr;
    RunState state = RunState::stopped;
    bool savedSession = false;
    std::vector<MachineSnapshot> snapshots;  // newest first
    std::filesystem::path bundle;
    std::filesystem::path displaySocket;  // a native guest's screen while it runs
};

std::string listText(const std::vector<MachineView>& machines);
std::string listJSON(const std::vector<MachineView>& machines);
std::string showText(const MachineDetail& detail);
std::string showJSON(const MachineDetail& detail);
std::string snapshotsText(const std::vector<MachineSnapshot>& snapshots);
std::string snapshotsJSON(const std::vector<MachineSnapshot>& snapshots);
// Devices in the order given (the scan's display order).
std::string usbText(const std::vector<HostUSBDevice>& devices);
std::string usbJSON(const std::vector<HostUSBDevice>& devices);

// A foreground instance's line for a run-state change: local time, machine
// name and state, separated by tabs.
std::string stateLine(std::chrono::system_clock::time_point when, const std::string& name, RunState state);
// A progress bar of the given width between brackets, then the percentage.
std::string progressBar(double fraction, int width = 30);

using kestrel::visible;

// Dates in JSON: ISO 8601 in UTC, whole seconds. In tables: as the window
// shows them (date_text.h).
std::string isoDate(Date date);
std::string localDate(Date date);

}  // namespace kestrel::cli
