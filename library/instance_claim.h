#pragma once
// How a process finds its place beside the instance of a storage root, the
// same for a kestrel-vm command and for the window: a client of the process
// that serves the root, or the holder of the root's lock that is to serve it,
// or (when it does not mean to serve) neither, because nobody serves.
#include <sys/types.h>

#include <memory>

#include "library/control_client.h"
#include "library/instance_lock.h"

namespace kestrel {

struct InstanceClaim {
    std::unique_ptr<cli::ControlClient> client;  // another process serves
    std::unique_ptr<InstanceLock> lock;          // this process is to serve
};

// Checks the runtime folder first (creating it when serve is asked for),
// then connects to the instance or, with serve, takes the lock; waits a
// little for an instance that holds the lock but does not listen yet. Blocks.
// Throws VMError when a check fails or the holder never answers.
InstanceClaim claimInstance(const InstancePaths& paths, uid_t user, bool serve);

}  // namespace kestrel
