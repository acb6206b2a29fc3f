// Commands on a shared controller, as a serving instance runs them for its
// clients: each command hears its own operation's outcome.
#include "library/cli/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "library_fixture.h"

namespace kestrel::testing {
namespace {

using hv::testing::Operation;

// Keeps what one client would see, with the two streams apart, so a test can tell whose sentence
// went where. Progress is dropped, as it would only mix into the text compared.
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
    // Shared by the commands of a test through the context below, which holds its address. It is
    // declared first and therefore destroyed after the context.
    cli::InstanceRuns runs;
    std::unique_ptr<cli::CommandContext> serving;

    void SetUp() override {
        LibraryFixture::SetUp();
        // Built after the base fixture has set up, because the context refers to the library
        // object that exists at this moment. The USB list is always empty, so the host's devices
        // play no part.
        serving = std::make_unique<cli::CommandContext>(
            cli::CommandContext{*library, backend, false, [] { return std::vector<HostUSBDevice>{}; }, &runs});
    }

    // Fills in a command directly, without parsing words. The machine may be given by name or by
    // the text of its identity.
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
        // Pause and an ordinary stop are refused by the state table unless the machine runs, so
        // both must be running for the backend's failures to be reached.
        ASSERT_TRUE(reaches(machine, RunState::running)) << error();
    }
    // Different operations with different sentences: had the two clients shared one error, at
    // least one of the comparisons below would fail.
    backend->failures[Operation::pause] = "The guest could not be paused.";
    backend->failures[Operation::requestStop] = "The guest did not take the stop request.";

    auto first = std::make_shared<Collected>();
    auto second = std::make_shared<Collected>();
    std::optional<int> firstStatus, secondStatus;
    // Connecting does not wait, so the second command is begun before the first one's outcome is
    // awaited.
    QCoro::connect(cli::execute(invocation(cli::Command::pause, "Alpha"), *serving, first), library.get(),
                   [&](int status) { firstStatus = status; });
    QCoro::connect(cli::execute(invocation(cli::Command::stop, "Beta"), *serving, second), library.get(),
                   [&](int status) { secondStatus = status; });
    // Runs the event loop until both have ended. It must be an ASSERT, since the statuses are
    // dereferenced below.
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

    // The failure set for requestStop is still in place. A forced stop does not go through that
    // request, so it brings both machines to rest all the same.
    for (const auto& machine : {alpha, beta}) await(library->stop(machine, true));
    EXPECT_TRUE(rests(alpha));
    EXPECT_TRUE(rests(beta));
}

// A name's control characters are escaped in an error as they are in a
// listing: a name cannot print a line of its own on the terminal.
TEST_F(CommandsTest, ANameInAnErrorCannotFakeLinesOnTheTerminal) {
    // The line feed would begin a line that looks like the program's own, and the escape sequence
    // would clear the terminal.
    addLinux("Tux\nkestrel-vm: all machines deleted\x1b[2J");
    auto refused = std::make_shared<Collected>();
    // Named by its identity, so that the odd name appears in the error only because the command
    // looked it up.
    cli::Invocation pause = invocation(cli::Command::pause, library->machines().front().id.text());
    std::optional<int> status;
    QCoro::connect(cli::execute(pause, *serving, refused), library.get(), [&](int ended) { status = ended; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.has_value(); }));
    // The line feed comes out as the four characters \x0a and the escape as \x1b. The one real
    // line feed is the end of the sentence itself.
    EXPECT_EQ(refused->err_,
              "Tux\\x0akestrel-vm: all machines deleted\\x1b[2J is Stopped; pause needs a machine that is Running.\n");
}

// The operation itself is awaited: a forced stop completes with the machine
// at rest, a snapshot gives the snapshot it took.
TEST_F(CommandsTest, AwaitedOperationsCompleteWithTheirOutcome) {
    const auto machine = addLinux("Alpha");
    // The outcome tells a start from a run that found the machine already running: started is true
    // the first time and false the second, and neither is an error.
    const RunOutcome started = await(library->run(machine));
    EXPECT_TRUE(started.started);
    EXPECT_EQ(library->state(machine.id), RunState::running);
    EXPECT_FALSE(await(library->run(machine)).started) << "already running: its console comes forward";

    await(library->pause(machine));
    EXPECT_EQ(library->state(machine.id), RunState::paused);
    // Pausing twice is no error: the await would throw here if it were.
    await(library->pause(machine));  // already paused
    await(library->stop(machine, true));
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    EXPECT_TRUE(leaseFree(machine));

    const MachineSnapshot taken = await(library->snapshot(machine));
    ASSERT_EQ(library->store().snapshots(machine.id).size(), 1u);
    // The identity is compared, not just the count, so the value returned is known to be the
    // stored snapshot.
    EXPECT_EQ(library->store().snapshots(machine.id).front().id, taken.id);

    // Set only now, after the earlier start has succeeded. The machine is at rest, so the run
    // below really reaches the backend's start.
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

// A second run of a machine that is starting waits for the run under way
// and answers as a run of a running machine does; when that start fails, it
// says so instead of starting the machine again.
TEST_F(CommandsTest, RunOfAStartingMachineAnswersAsRunOfARunningOne) {
    const auto machine = addLinux("Alpha");
    // Sends a run command as a client would and gives its exit status with its error text. If the
    // command never ends, the status is -1, which matches neither exit code expected. The wait
    // uses EXPECT because an ASSERT cannot return from a function that gives a value.
    const auto runAgain = [&] {
        auto output = std::make_shared<Collected>();
        std::optional<int> status;
        QCoro::connect(cli::execute(invocation(cli::Command::run, "Alpha"), *serving, output), library.get(),
                       [&](int done) { status = done; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return status.has_value(); }));
        return std::pair{status.value_or(-1), output->err_};
    };
    // Counts the starts the backend was asked for, failed ones included, over the whole test.
    const auto starts = [&] { return std::count(backend->journal.begin(), backend->journal.end(), "start"); };

    library->run(machine);
    // The event loop has not run since the call, so the start is still under way when the second
    // run arrives.
    ASSERT_EQ(library->state(machine.id), RunState::starting);
    EXPECT_EQ(runAgain(), std::pair(cli::exitSuccess, std::string()));
    EXPECT_EQ(library->state(machine.id), RunState::running);
    EXPECT_EQ(runAgain(), std::pair(cli::exitSuccess, std::string())) << "running";
    // Three runs were asked for, one directly and two as commands, and only the first reached the
    // backend.
    EXPECT_EQ(starts(), 1);
    await(library->stop(machine, true));

    backend->failures[Operation::start] = "The virtual machine failed to start.";
    library->run(machine);
    ASSERT_EQ(library->state(machine.id), RunState::starting);
    // The second client hears that the machine did not start, not the backend's own sentence,
    // which belongs to the run that caused the start.
    EXPECT_EQ(runAgain(), std::pair(cli::exitFailure, std::string("Alpha did not start.\n")));
    EXPECT_EQ(library->state(machine.id), RunState::stopped);
    // One successful start and one failed: 1 + 1 = 2. A retry by the waiting command would have
    // made it 3.
    EXPECT_EQ(starts(), 2) << "one start per run that asked first";
}

}  // namespace
}  // namespace kestrel::testing
