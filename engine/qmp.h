#pragma once
// Client for the QEMU Machine Protocol on a Unix socket. Each call is one
// self-contained exchange: connect, greeting, capabilities, one command, one
// answer, close. Nothing is kept between calls.
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <string>

namespace kestrel::QMP {

// The blocking exchange; returns the "return" value as compact JSON bytes.
// Throws VMError (or the JSON library's error for a line that is not JSON).
std::string exchange(const std::string& socket, const std::string& name,
                     const nlohmann::json& arguments = nlohmann::json::object());

// The same exchange on a background thread, awaited from the caller's thread.
QCoro::Task<std::string> command(std::string socket, std::string name,
                                 nlohmann::json arguments = nlohmann::json::object());

}  // namespace kestrel::QMP
