#pragma once
// A line typed into QEMU's human monitor, as a person would in QEMU's own
// window ("stop", "cont"), for tests that drive QEMU behind Kestrel's back.
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/qmp.h"
#include "engine/qmp_commands.h"

namespace kestrel::testing {

inline QCoro::Task<std::string> humanMonitorCommand(QMP::Monitor monitor, std::string line) {
    nlohmann::json arguments = nlohmann::json::object();
    arguments["command-line"] = std::move(line);
    const std::string reply =
        co_await QMP::command(std::move(monitor.socket), "human-monitor-command", std::move(arguments));
    const auto printed = nlohmann::json::parse(reply);
    co_return printed.is_string() ? printed.get<std::string>() : std::string();
}

}  // namespace kestrel::testing
