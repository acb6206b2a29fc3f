/*
 * Writes, copies, measures and moves files and folders, with fsync calls placed so that finished
 * data survives a crash. atomicWrite works through a temporary file beside its target: write,
 * fsync, rename, then fsync of the folder. Copies go through copyFileMetered, which tries a clone
 * first and otherwise hands each data extent to copyRange. A CopyMeter, passed down as a pointer
 * that is null when no progress is wanted, counts bytes against a total measured beforehand.
 * Failed system calls surface as filesystem_error with their errno; exchange and atomicWrite also
 * report some outcomes by return value.
 */
#include "core/durable_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/fault_injection.h"
#include "core/uuid.h"

namespace kestrel::DurableFiles {

namespace {

// The default argument reads errno where fail is called, so no call that may change errno should
// come between the failure and fail. Pass the number explicitly when the error comes from
// elsewhere, such as an error_code.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}
[[noreturn]] void fail(const std::string& what, const fs::path& a, const fs::path& b, int error = errno) {
    throw fs::filesystem_error(what, a, b, std::error_code(error, std::generic_category()));
}

// A file descriptor closed on every path out.
class Descriptor {
public:
    // Takes ownership of fd. A negative value from a failed open is accepted, and the destructor
    // then leaves it alone; callers test get() themselves.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and by then the number might belong to another
    // file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error a deferred write may surface here.
    int close() {
        const int result = ::close(fd_);
        // Cleared whatever the result, because Linux releases the descriptor even when close
        // reports an error. The destructor then does not close it again.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("Could not write the file", path);
        }
        // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
        // written.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Copies are made durable before they are published. Starting the write-back
// of each piece as soon as it is copied lets the disk work while the next piece
// is copied, so the final fsync has little left to wait for.
constexpr off_t writebackChunk = 16 << 20;

// Starts the write-out of this range without waiting for it to finish. It does not replace the
// fsync that copyFileMetered makes at the end.
void startWriteback(int fd, off_t offset, off_t length) {
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);  // advisory: errors surface at fsync
}

// Turns the bytes copied into reports: at most one per piece or file, never
// backwards and never past the total measured beforehand, even if a file
// changed in between.
class CopyMeter {
public:
    CopyMeter(const CopyProgress& report, std::uint64_t total) : report_(report), total_(total) {}
    void add(std::uint64_t bytes) {
        // Capped at the total, so a source that grew after being measured cannot push the count
        // past it.
        done_ = std::min(total_, done_ + bytes);
        // Reports once at least 16 MiB have gathered since the last report. Two additions of 10
        // MiB give one report, at 20 MiB; a further 4 MiB waits for endFile, which reports 24 MiB.
        if (done_ - reported_ >= static_cast<std::uint64_t>(writebackChunk)) report();
    }
    void endFile() {
        if (done_ != reported_) report();
    }
    void finish() {
        // Jumps to the total even if less was copied, for instance because a file shrank, so the
        // last report shows completion. With a total of 0 nothing has been reported yet, and
        // anyReported_ makes sure one report of 0 out of 0 still goes out.
        done_ = total_;
        if (done_ != reported_ || !anyReported_) report();
    }

private:
    void report() {
        reported_ = done_;
        anyReported_ = true;
        report_(done_, total_);
    }
    // Held by reference: the function must outlive the meter, as the progress parameter does in
    // copyFile and copyTree.
    const CopyProgress& report_;
    const std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t reported_ = 0;
    bool anyReported_ = false;
};

// Calls visit(offset, length) for each data extent of an open file, in order;
// a file system that cannot tell holes yields the whole file as one extent.
template <typename Visit>
void forEachDataExtent(int fd, off_t size, const fs::path& path, const Visit& visit) {
    // Alternates between finding the next data and the hole that ends it. In a 100 KiB file with 4
    // KiB of data at 0 and at 64 KiB, visit gets (0, 4096) and (65536, 4096), and the next search
    // ends with ENXIO. The searches move the file position, so a visitor must read at explicit
    // offsets, as copyRange does.
    off_t offset = 0;
    while (offset < size) {
        const off_t data = ::lseek(fd, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) return;  // only a hole remains
            if (errno != EINVAL) fail("Could not read the file", path);
            visit(offset, size - offset);  // no hole support
            return;
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // If the end of the data cannot be found, or lies past the size measured earlier, the
        // extent runs to that size.
        if (hole < 0 || hole > size) hole = size;
        visit(data, hole - data);
        offset = hole;
    }
}

// Holes add nothing, so the sum matches what copyRange has to copy rather than the file's length.
std::uint64_t dataBytes(int fd, off_t size, const fs::path& path) {
    std::uint64_t bytes = 0;
    forEachDataExtent(fd, size, path, [&](off_t, off_t length) { bytes += static_cast<std::uint64_t>(length); });
    return bytes;
}

}  // namespace

std::uint64_t fileDataBytes(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) fail("Could not read the file", path);
    return dataBytes(fd.get(), info.st_size, path);
}

// Counts what copyTree copies: regular files, in subdirectories too.
std::uint64_t treeDataBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (fs::directory_iterator entries(folder, error), end; entries != end; entries.increment(error)) {
        if (error) break;
        // The type of the entry itself: links are neither followed nor counted, just as
        // copyTreeMetered copies them without metering.
        const auto status = entries->symlink_status();
        if (fs::is_directory(status)) {
            bytes += treeDataBytes(entries->path());
        } else if (fs::is_regular_file(status)) {
            bytes += fileDataBytes(entries->path());
        }
    }
    // A folder that cannot be opened yields an end iterator and the loop never runs, so the error
    // has to be tested here as well.
    if (error) fail("Could not read the folder", folder, error.value());
    return bytes;
}

// Measures space taken on disk rather than data to copy: folders and links count with their own
// blocks too. An entry with st_blocks of 8 adds 4096 bytes.
std::uint64_t treeAllocatedBytes(const fs::path& folder) {
    // st_blocks counts 512-byte units whatever the file system's block size.
    const auto allocated = [](const fs::path& path) -> std::uint64_t {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) fail("Could not read the file", path);
        return static_cast<std::uint64_t>(info.st_blocks) * 512;
    };
    std::uint64_t bytes = allocated(folder);
    std::error_code error;
    for (fs::directory_iterator entries(folder, error), end; entries != end; entries.increment(error)) {
        if (error) break;
        // The nested call starts with the subfolder's own blocks, so they are not added here as
        // well.
        if (fs::is_directory(entries->symlink_status()))
            bytes += treeAllocatedBytes(entries->path());
        else
            bytes += allocated(entries->path());
    }
    if (error) fail("Could not read the folder", folder, error.value());
    return bytes;
}

namespace {

// Copies [offset, offset + length) with copy_file_range, falling back to
// read and write where the kernel or file system refuses.
void copyRange(int in, int out, off_t offset, off_t length, const fs::path& path, CopyMeter* meter) {
    bool useCopyRange = true;
    std::vector<char> buffer;
    while (length > 0) {
        if (useCopyRange) {
            // Explicit offsets leave both file positions alone. The kernel advances these two
            // locals; offset itself moves only after a successful copy.
            loff_t inOffset = offset, outOffset = offset;
            const ssize_t copied = ::copy_file_range(in, &inOffset, out, &outOffset,
                                                     static_cast<size_t>(std::min(length, writebackChunk)), 0);
            if (copied > 0) {
                startWriteback(out, offset, copied);
                if (meter) meter->add(static_cast<std::uint64_t>(copied));
                offset += copied;
                length -= copied;
                continue;
            }
            if (copied < 0 && errno == EINTR) continue;
            // These errors mean the call is not available for this pair of files, for example
            // EXDEV across file systems. Others are real failures and end the copy.
            if (copied < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                fail("Could not copy the file", path);
            // Stays off for the rest of this range; reading and writing resume at the offset
            // already reached.
            useCopyRange = false;  // also when it copies nothing before the end
        }
        // Allocated only once the fallback is needed, 1 MiB at a time.
        if (buffer.empty()) buffer.resize(1 << 20);
        const ssize_t got = ::pread(in, buffer.data(), std::min<off_t>(length, buffer.size()), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("Could not read the file", path);
        // copyFileMetered has already set the copy's size, so the part not filled reads as zeros.
        if (got == 0) break;  // the source shrank
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::pwrite(out, buffer.data() + done, static_cast<size_t>(got - done), offset + done);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) fail("Could not write the file", path);
            done += put;
        }
        startWriteback(out, offset, got);
        if (meter) meter->add(static_cast<std::uint64_t>(got));
        offset += got;
        length -= got;
    }
}

}  // namespace

// Reads to the end with no size limit and follows links, unlike readBundleFile.
std::string readFile(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("Could not read the file", path);
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("Could not read the file", path);
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Syncing a file does not by itself secure its name; a new or renamed entry is durable once its
// folder is synced. EINVAL is let pass, since it means the file system cannot sync a folder.
void syncDirectory(const fs::path& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("Could not open the folder", directory);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) fail("Could not save the folder", directory);
}

namespace {

// Turns a failed sync into a return value, because at this point the new file is already in place
// and an exception would suggest that the write had not happened.
std::error_code syncedDirectory(const fs::path& directory) {
    // A nonzero value from the fault point is used as the errno of a failed sync, and the real
    // sync is skipped.
    if (const int injected = FaultPoints::point("write.published")) return {injected, std::generic_category()};
    try {
        syncDirectory(directory);
    } catch (const fs::filesystem_error& error) {
        return error.code();
    }
    return {};
}

}  // namespace

// Replaces target as a whole: a reader sees the old contents or the new, not a mixture. An
// exception means target was left as it was; a nonzero return means the new contents are there but
// the folder's sync failed.
std::error_code atomicWrite(const fs::path& target, std::string_view bytes, mode_t mode) {
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // In the target's own folder, because rename cannot cross file systems. The random part keeps
    // writers apart, and O_EXCL refuses a name that is already taken.
    const fs::path temporary = directory / ("." + target.filename().string() + ".tmp-" + UUID::random().text());
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) fail("Could not write the file", temporary);
    try {
        // open applies the umask to mode: 0644 under a umask of 077 would give 0600. fchmod sets
        // the exact bits.
        if (::fchmod(fd.get(), mode) != 0) fail("Could not set the file's permissions", temporary);
        writeAll(fd.get(), bytes.data(), bytes.size(), temporary);
        // Must come before the rename; otherwise a crash could leave the target's name on contents
        // that never reached the disk.
        if (::fsync(fd.get()) != 0) fail("Could not save the file", temporary);
        if (fd.close() != 0) fail("Could not save the file", temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("Could not replace the file", temporary, target);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    return syncedDirectory(directory);
}

// Works from the first component down, as mkdir makes one level at a time. Only folders created
// here get mode; existing ones keep their permissions.
void makeDirectories(const fs::path& path, mode_t mode) {
    fs::path partial;
    for (const auto& component : path) {
        partial /= component;
        if (::mkdir(partial.c_str(), mode) == 0) {
            if (::chmod(partial.c_str(), mode) != 0) fail("Could not set the folder's permissions", partial);
            continue;
        }
        if (errno != EEXIST) fail("Could not create the folder", partial);
    }
    std::error_code error;
    // EEXIST is also what mkdir gives when a plain file has the name, so the end result is
    // checked.
    if (!fs::is_directory(path, error)) fail("Could not create the folder", path, ENOTDIR);
}

void renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) fail("Could not move the item into place", from, to);
    // A file system without RENAME_NOREPLACE: check, then rename. Only the
    // lease holder publishes a given path, so the window is not contended.
    std::error_code error;
    // symlink_status does not follow links, so even a link that leads nowhere counts as occupying
    // the place.
    if (fs::exists(fs::symlink_status(to, error))) fail("Could not move the item into place", from, to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) fail("Could not move the item into place", from, to);
}

// Swaps the two names in one step, and both must exist. False means the swap is not supported here
// and nothing was changed, so the caller has to choose another way.
bool exchange(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    fail("Could not swap the items", a, b);
}

namespace {

void copyFileMetered(const fs::path& from, const fs::path& to, CopyMeter* meter) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("Could not read the file", from);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) fail("Could not read the file", from);
    const mode_t mode = info.st_mode & 07777;
    // Private while it is being filled, whatever the source allows; the source's mode is set at
    // the end. O_EXCL makes an existing destination an error.
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) fail("Could not create the copy", to);

    // A clone shares the source's blocks, so no data passes through here. Any failure just leads
    // to the ordinary copy.
    if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
        if (meter) meter->add(dataBytes(in.get(), info.st_size, from));
    } else {
        // No clone: size the copy, then fill only the data extents.
        if (::ftruncate(out.get(), info.st_size) != 0) fail("Could not size the copy", to);
        forEachDataExtent(in.get(), info.st_size, from, [&](off_t offset, off_t length) {
            copyRange(in.get(), out.get(), offset, length, to, meter);
        });
    }
    // Set before fsync so that the permissions are saved along with the data.
    if (::fchmod(out.get(), mode) != 0) fail("Could not set the copy's permissions", to);
    if (::fsync(out.get()) != 0) fail("Could not save the copy", to);
    if (out.close() != 0) fail("Could not save the copy", to);
    if (meter) meter->endFile();
}

void copyTreeMetered(const fs::path& from, const fs::path& to, CopyMeter* meter) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) fail("Could not read the folder", from);
    // The owner needs write access while the folder is filled; a source mode of 0555 set now would
    // block its own entries. An existing destination is an error.
    if (::mkdir(to.c_str(), 0700) != 0) fail("Could not create the folder", to);
    std::error_code error;
    for (fs::directory_iterator entries(from, error), end; entries != end; entries.increment(error)) {
        if (error) break;
        const fs::path source = entries->path();
        const fs::path target = to / source.filename();
        const auto status = entries->symlink_status();
        if (fs::is_symlink(status)) {
            fs::copy_symlink(source, target);
        } else if (fs::is_directory(status)) {
            copyTreeMetered(source, target, meter);
        } else if (fs::is_regular_file(status)) {
            copyFileMetered(source, target, meter);
        }  // sockets and fifos do not belong in a bundle and are not copied
    }
    if (error) fail("Could not read the folder", from, error.value());
    if (::chmod(to.c_str(), info.st_mode & 07777) != 0) fail("Could not set the folder's permissions", to);
    // Makes the entries inside durable. The entry for this folder in its parent is not covered,
    // except in nested calls, where the outer call syncs that parent.
    syncDirectory(to);
}

}  // namespace

void copyFile(const fs::path& from, const fs::path& to, const CopyProgress& progress) {
    // Without a progress function there is no meter, which also saves measuring the source first.
    if (!progress) return copyFileMetered(from, to, nullptr);
    CopyMeter meter(progress, fileDataBytes(from));
    copyFileMetered(from, to, &meter);
    meter.finish();
}

void copyTree(const fs::path& from, const fs::path& to, const CopyProgress& progress) {
    if (!progress) return copyTreeMetered(from, to, nullptr);
    CopyMeter meter(progress, treeDataBytes(from));
    copyTreeMetered(from, to, &meter);
    meter.finish();
}

// For cleaning up, where an error should not hide the one being handled. A missing path is no
// error, and a link is removed without touching what it leads to.
void removeQuietly(const fs::path& path) noexcept {
    std::error_code error;
    fs::remove_all(path, error);
}

}  // namespace kestrel::DurableFiles
