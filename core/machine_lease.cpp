#include "core/machine_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/durable_file.h"
#include "core/vm_error.h"

namespace kestrel {

MachineLease::MachineLease(const std::filesystem::path& root, const UUID& id) {
    const auto locks = root / "Locks";
    DurableFiles::makeDirectories(locks, 0700);
    // Close-on-exec: only a child that is meant to prolong the lease (a
    // guest's QEMU) inherits it, by name.
    const int fd = ::open((locks / id.text()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw VMError("Could not open this machine's lock.", VMError::Kind::io);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw VMError("This machine is busy. Stop it before changing its disk or snapshots.", VMError::Kind::busy);
    }
    fd_ = fd;
}

MachineLease::~MachineLease() { release(); }

void MachineLease::release() {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    // Closed, not unlocked: an unlock would take the lock from a QEMU that
    // shares the open file and still runs.
    ::close(fd_);
    fd_ = -1;
}

}  // namespace kestrel
