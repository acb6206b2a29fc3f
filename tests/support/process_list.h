#pragma once
// The processes of this computer as the tests see them in /proc. A process
// may end while it is read: it is skipped, never thrown (an ifstream on a
// vanished /proc entry throws "No such process" from its buffer).
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::testing {

struct ListedProcess {
    pid_t id = 0;
    // The arguments as /proc gives them: each followed by a NUL.
    std::string commandLine;
};

// The whole of a /proc file; nothing when it cannot be read (the process
// ended, or it is not ours to read).
inline std::optional<std::string> procFile(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(descriptor);
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return bytes;
}

// Every process but this one.
inline std::vector<ListedProcess> listProcesses() {
    std::vector<ListedProcess> processes;
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc", error);
    const std::filesystem::directory_iterator end;
    for (; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t id = static_cast<pid_t>(std::stol(name));
        if (id == ::getpid()) continue;
        if (auto line = procFile(entry->path() / "cmdline")) processes.push_back({id, std::move(*line)});
    }
    return processes;
}

// How many processes name path in their command line (QEMU names its files).
inline int processesMentioning(const std::filesystem::path& path) {
    int count = 0;
    for (const ListedProcess& process : listProcesses())
        if (process.commandLine.find(path.string()) != std::string::npos) ++count;
    return count;
}

// The process running program whose command line names path; 0 when none.
inline pid_t processMentioning(const std::filesystem::path& path, const std::string& program) {
    for (const ListedProcess& process : listProcesses())
        if (process.commandLine.starts_with(program) && process.commandLine.find(path.string()) != std::string::npos)
            return process.id;
    return 0;
}

// A process's command line; empty once it has ended.
inline std::string processCommandLine(pid_t process) {
    return procFile("/proc/" + std::to_string(process) + "/cmdline").value_or(std::string());
}

}  // namespace kestrel::testing
