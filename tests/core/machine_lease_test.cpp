/*
 * Checks that a machine's lease has one holder at a time, within a process and between processes,
 * and that it ends with release, destruction or the end of its process. Each test works in its own
 * temporary root and probes with leaseFailure, which tries to take the lease and hands back the
 * error text, or an empty string when it succeeded.
 */
#include "core/machine_lease.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/vm_error.h"
#include "tests/core/temporary_directory.h"

using namespace kestrel;
using namespace kestrel::testing;

namespace {

const std::string busy = "This machine is busy. Stop it before changing its disk or snapshots.";

// The message of the lease's failure, checked against the kind it must carry.
std::string leaseFailure(const std::filesystem::path& root, const UUID& id) {
    try {
        // Held only for the length of the try block, so a probe that succeeds leaves the lease
        // free again.
        MachineLease lease(root, id);
    } catch (const VMError& error) {
        EXPECT_EQ(error.kind(), error.what() == busy ? VMError::Kind::busy : VMError::Kind::io) << error.what();
        return error.what();
    }
    return "";
}

}  // namespace

TEST(MachineLease, ExcludesWithinOneProcessUntilReleased) {
    TemporaryDirectory root;
    const UUID id = UUID::random();
    auto first = std::make_unique<MachineLease>(root.path(), id);
    EXPECT_EQ(leaseFailure(root.path(), id), busy);
    EXPECT_EQ(leaseFailure(root.path(), UUID::random()), "") << "other machines are independent";
    first->release();
    first->release();
    EXPECT_EQ(leaseFailure(root.path(), id), "");
    first.reset();  // destroying a released lease is harmless
    EXPECT_TRUE(std::filesystem::is_regular_file(root.path() / "Locks" / id.text()));
    // Masked with perms::all, so only the 0777 bits count: the folder must be 0700.
    EXPECT_EQ(std::filesystem::status(root.path() / "Locks").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(MachineLease, ExcludesAcrossProcesses) {
    TemporaryDirectory root;
    const UUID id = UUID::random();
    // The child writes to ready once it holds the lease, then waits on done; the parent probes
    // between the two.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        MachineLease lease(root.path(), id);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(done[0], &byte, 1);
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(leaseFailure(root.path(), id), busy);
    (void)!::write(done[1], &byte, 1);
    // Reaping the child makes sure it has ended before the next probe. It leaves through _exit,
    // which runs no destructors, so the end of the process is what frees the lock.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(leaseFailure(root.path(), id), "") << "the lock ends with its process";
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(MachineLease, ChildProcessesDoNotInheritIt) {
    TemporaryDirectory root;
    const UUID id = UUID::random();
    auto lease = std::make_unique<MachineLease>(root.path(), id);
    pid_t child = 0;
    char sleepName[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleepName, seconds, nullptr};
    // With no file actions given, the child gets every descriptor not marked close-on-exec, so an
    // inherited lock descriptor would outlive lease.reset().
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    lease.reset();
    EXPECT_EQ(leaseFailure(root.path(), id), "") << "a running child must not hold the lock";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(MachineLease, ALockPathThatIsAFolderCannotBeOpened) {
    TemporaryDirectory root;
    const UUID id = UUID::random();
    std::filesystem::create_directories(root.path() / "Locks" / id.text());
    EXPECT_EQ(leaseFailure(root.path(), id), "Could not open this machine's lock.");
}
