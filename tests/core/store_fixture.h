#pragma once
// A store on a temporary root with helpers to make machines and read back
// what is on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/durable_file.h"
#include "core/machine_store.h"
#include "core/vm_error.h"
#include "tests/core/temporary_directory.h"

namespace kestrel::testing {

namespace fs = std::filesystem;

// The description of what the action throws, or "" when it succeeds.
inline std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The kind of the VMError the action throws; nothing when it throws another
// error or none.
inline std::optional<VMError::Kind> errorKind(const std::function<void()>& action) {
    try {
        action();
    } catch (const VMError& error) {
        return error.kind();
    } catch (...) {
    }
    return std::nullopt;
}

inline Machine linuxMachine(const std::string& name = "Test machine", std::int64_t diskGiB = 8) {
    return Machine::make(UUID::random(), name, GuestOS::linux, GuestArchitecture::arm64, 2, 2, diskGiB);
}

// Writes text at an offset of a file without touching the rest (keeps holes).
inline void writeAt(const fs::path& file, off_t offset, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

inline std::string readAt(const fs::path& file, off_t offset, std::size_t size) {
    std::string text(size, '\0');
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    const ssize_t got = ::pread(fd, text.data(), size, offset);
    ::close(fd);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
}

inline mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

inline std::uint64_t allocatedBytes(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// Names of the root's (or a folder's) entries that start with a prefix.
inline std::vector<std::string> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

class StoreTest : public ::testing::Test {
protected:
    TemporaryDirectory temporary;
    fs::path root = temporary.path() / "Virtual Machines";
    MachineStore store{root};
    HostFacts host{8, 32ULL << 30, GuestArchitecture::x86_64, false};
};

}  // namespace kestrel::testing
