#include "engine/saved_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <cerrno>
#include <exception>
#include <system_error>

namespace kestrel {

namespace {

// The file is the guest's only copy of its memory once the caller ends QEMU.
void makeDurable(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::fsync(fd) == 0) {
        ::close(fd);
        return;
    }
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::filesystem::filesystem_error("Could not write the saved memory to disk", file,
                                            std::error_code(error, std::generic_category()));
}

QCoro::Task<> migrate(QMP::Monitor monitor, std::filesystem::path file, Polling polling, SaveMessages messages,
                      std::function<void(double)> progress) {
    try {
        co_await QMP::setMaxBandwidth(monitor, 0);
    } catch (const std::exception&) {
    }
    co_await QMP::migrateToFile(monitor, file);
    for (int poll = 0; poll < polling.attempts; ++poll) {
        const QMP::MigrationProgress state = co_await QMP::queryMigrate(monitor);
        if (state.status == QMP::MigrationStatus::completed) {
            makeDurable(file);
            if (progress) progress(1.0);
            co_return;
        }
        if (state.finished()) throw VMError(state.error.value_or(messages.failed));
        if (progress && state.status == QMP::MigrationStatus::active) progress(state.fraction());
        co_await QCoro::sleepFor(polling.interval);
    }
    throw VMError(messages.timedOut, VMError::Kind::timedOut);
}

}  // namespace

QCoro::Task<> saveMemory(QMP::Monitor monitor, std::filesystem::path file, Polling polling, SaveMessages messages,
                         std::function<void(double)> progress) {
    std::exception_ptr failure;
    try {
        co_await migrate(monitor, file, polling, std::move(messages), std::move(progress));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await QMP::migrateCancel(monitor);
    } catch (const std::exception&) {
    }
    std::rethrow_exception(failure);
}

}  // namespace kestrel
