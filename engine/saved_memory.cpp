#include "engine/saved_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

namespace kestrel {

namespace {

using namespace std::chrono_literals;

constexpr auto writebackInterval = 50ms;
// The kernel reads at most its read-ahead window per request (often 128 KiB
// to a few MiB), so a larger piece would be read only in part.
constexpr off_t prefetchPiece = 128 << 10;

// The disk work of saving and loading: long waits that must not queue behind
// (or hold up) the CPU work of the global pool.
QThreadPool& diskPool() {
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(4);
        created->setExpiryTimeout(30'000);
        return created;
    }();
    return *pool;
}

// Set by the save once QEMU has finished writing the file.
class Written {
public:
    void set() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }
    // True once set, waiting up to `interval` for it.
    bool waitFor(std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, interval, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// The file is the guest's only copy of its memory once the caller ends QEMU,
// so it is flushed before the save counts as done. Write-back starts while
// QEMU still fills the file, so the closing fsync finds little left to write,
// and all of it happens off the caller's thread: a flush of gigabytes must
// not hold up the application. Returns the errno of a failed open or fsync.
QFuture<int> flushWhileWritten(std::filesystem::path file, std::shared_ptr<Written> written) {
    return QtConcurrent::run(&diskPool(), [file = std::move(file), written = std::move(written)] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        do ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        while (!written->waitFor(writebackInterval));
        const int result = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        return result;
    });
}

QCoro::Task<> migrate(QMP::Monitor monitor, std::filesystem::path file, Polling polling, SaveMessages messages,
                      std::function<void(double)> progress) {
    try {
        co_await QMP::setMaxBandwidth(monitor, 0);
    } catch (const std::exception&) {
    }
    // QEMU has created the file by the time it accepts the command.
    co_await QMP::migrateToFile(monitor, file);
    const auto written = std::make_shared<Written>();
    QFuture<int> flushed = flushWhileWritten(file, written);
    std::exception_ptr failure;
    try {
        const auto deadline = polling.deadline();
        for (;;) {
            if (Polling::Clock::now() >= deadline) throw VMError(messages.timedOut, VMError::Kind::timedOut);
            const QMP::MigrationProgress state = co_await QMP::queryMigrate(Polling::within(monitor, deadline));
            if (state.status == QMP::MigrationStatus::completed) break;
            if (state.finished()) throw VMError(state.error.value_or(messages.failed));
            if (progress && state.status == QMP::MigrationStatus::active) progress(state.fraction());
            co_await QCoro::sleepFor(polling.interval);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The flushing thread ends either way.
    written->set();
    const int error = co_await flushed;
    if (failure) std::rethrow_exception(failure);
    if (error != 0)
        throw std::filesystem::filesystem_error("Could not write the saved memory to disk", file,
                                                std::error_code(error, std::generic_category()));
    if (progress) progress(1.0);
}

}  // namespace

void prefetchSavedMemory(const std::filesystem::path& file) {
    diskPool().start([file] {
        // Never waits on what stands in the file's place (a named pipe).
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return;
        struct stat status {};
        // In pieces, so that the kernel queues the reads in order and the
        // start of the file, which QEMU reads first, arrives first.
        if (::fstat(fd, &status) == 0)
            for (off_t offset = 0; offset < status.st_size; offset += prefetchPiece)
                ::posix_fadvise(fd, offset, prefetchPiece, POSIX_FADV_WILLNEED);
        ::close(fd);
    });
}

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
