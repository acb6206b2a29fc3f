// Commands on a shared controller, as a serving instance runs them for its
// clients: each command hears its own operation's outcome.
#include "library/commands.h"

#include <gtest/gtest.h>

#include "library_fixture.h"

namespace kestrel::testing {
namespace {

using hv::testing::Operation;

class Collected : public cli::CommandOutput {
public:
    std::string out_;
    std::string err_;
    void out(const std::string& text) override { out_ += text; }
    void err(const std::string& text) override { err_ += text; }
    void progress(double) override {}
    void endProgress() override {}
};

class CommandsTest : public LibraryFixture {
public:
    cli::InstanceRuns runs;
    std::unique_ptr<cli::CommandContext> serving;

    void SetUp() override {
        LibraryFixture::SetUp();
        serving = std::make_unique<cli::CommandContext>(
            cli::CommandContext{*library, backend, false, [] { return std::vector<HostUSBDevice>{}; }, &runs});
    }

    cli::Invocation invocation(cli::Command command, std::string machine) {
        cli::Invocation made;
        made.command = command;
        made.machine = std::move(machine);
        return made;
    }
};

TEST_F(CommandsTest, TwoClientsFailingAtOnceEachGetTheirOwnSentence) {
    const auto alpha = addLinux("Alpha");
    const auto beta = addLinux("Beta");
    for (const auto& machine : {alpha, beta}) {
        library->run(machine);
        ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    }
    backend->failures[Operation::pause] = "The guest could not be paused.";
    backend->failures[Operation::requestStop] = "The guest did not take the stop request.";

    auto first = std::make_shared<Collected>();
    auto second = std::make_shared<Collected>();
    std::optional<int> firstStatus, secondStatus;
    QCoro::connect(cli::execute(invocation(cli::Command::pause, "Alpha"), *serving, first), library.get(),
                   [&](int status) { firstStatus = status; });
    QCoro::connect(cli::execute(invocation(cli::Command::stop, "Beta"), *serving, second), library.get(),
                   [&](int status) { secondStatus = status; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstStatus && secondStatus; }));

    EXPECT_EQ(*firstStatus, cli::exitFailure);
    EXPECT_EQ(first->err_, "The guest could not be paused.\n");
    EXPECT_EQ(*secondStatus, cli::exitFailure);
    EXPECT_EQ(second->err_, "The guest did not take the stop request.\n");
    EXPECT_EQ(error(), "") << "a command's failure is its own client's, not the window's";
    EXPECT_EQ(library->state(alpha.id), RunState::running);
    EXPECT_EQ(library->state(beta.id), RunState::running);

    // Refused by the state table, with the machine's name and state.
    auto refused = std::make_shared<Collected>();
    std::optional<int> refusedStatus;
    QCoro::connect(cli::execute(invocation(cli::Command::snapshot, "Alpha"), *serving, refused), library.get(),
                   [&](int status) { refusedStatus = status; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return refusedStatus.has_value(); }));
    EXPECT_EQ(refused->err_, "Alpha is Running; snapshot needs a machine that is Stopped or Saved session.\n");

    for (const auto& machine : {alpha, beta}) await(library->stop(machine, true));
    EXPECT_TRUE(rests(alpha));
    EXPECT_TRUE(rests(beta));
}

// The operation itself is awaited: a forced stop completes with the machine
// at rest, a snapshot gives the snapshot it took.
TEST_F(CommandsTest, AwaitedOperationsCompleteWithTheirOutcome) {
    const auto machine = addLinux("Alpha");
    const RunOutcome started = await(library->run(machine));
    EXPECT_TRUE(started.started);
    EXPECT_EQ(library->state(machine.id), RunState::running);
    EXPECT_FALSE(await(library->run(machine)).started) << "already running: its console comes forward";

    await(library->pause(machine));
    EXPECT_EQ(library->state(machine.id), RunState::paused);
    await(library->pause(machine));  // already paused
    await(library->stop(machine, true));
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    EXPECT_TRUE(leaseFree(machine));

    const MachineSnapshot taken = await(library->snapshot(machine));
    ASSERT_EQ(library->store().snapshots(machine.id).size(), 1u);
    EXPECT_EQ(library->store().snapshots(machine.id).front().id, taken.id);

    backend->failures[Operation::start] = "The virtual machine failed to start.";
    try {
        await(library->run(machine));
        FAIL() << "the start failed";
    } catch (const VMError& failure) {
        EXPECT_STREQ(failure.what(), "The virtual machine failed to start.");
    }
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    EXPECT_EQ(error(), "") << "the awaiting caller shows it";
}

}  // namespace
}  // namespace kestrel::testing
