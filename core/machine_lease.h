#pragma once
// The exclusive right to change one machine's files: an advisory flock on
// root/Locks/<ID>. The lock belongs to the open file, so two leases exclude
// each other within one process as well as across processes.
#include <filesystem>
#include <mutex>

#include "core/uuid.h"

namespace kestrel {

class MachineLease {
public:
    // Acquires the lease or throws: VMError of kind busy while another lease
    // holds the machine, of kind io when the lock file cannot be opened, or the
    // platform error when the Locks directory cannot be made.
    MachineLease(const std::filesystem::path& root, const Uuid& id);
    ~MachineLease();
    MachineLease(const MachineLease&) = delete;
    MachineLease& operator=(const MachineLease&) = delete;

    // Gives the lease up; further calls do nothing. Safe from any thread.
    void release();

private:
    int fd_ = -1;
    std::mutex lock_;
};

}  // namespace kestrel
