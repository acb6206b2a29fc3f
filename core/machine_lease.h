#pragma once
// The exclusive right to change one machine's files: an advisory flock on
// root/Locks/<ID>. The lock belongs to the open file, so two leases exclude
// each other within one process as well as across processes, and a child
// that inherits the descriptor (a guest's QEMU) holds the lease for as long
// as it lives, even after this process has gone.
#include <filesystem>
#include <mutex>

#include "core/uuid.h"

namespace kestrel {

class MachineLease {
public:
    // Acquires the lease or throws: VMError of kind busy while another lease
    // holds the machine, of kind io when the lock file cannot be opened, or the
    // platform error when the Locks directory cannot be made.
    MachineLease(const std::filesystem::path& root, const UUID& id);
    ~MachineLease();
    MachineLease(const MachineLease&) = delete;
    MachineLease& operator=(const MachineLease&) = delete;

    // Gives this process's hold up; further calls do nothing. Safe from any
    // thread. A child that inherited the descriptor keeps the lease until it
    // ends.
    void release();
    // The locked open file, close-on-exec; -1 once released.
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    std::mutex lock_;
};

}  // namespace kestrel
