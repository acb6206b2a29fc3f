// kestrel-vm create with what it leaves out: the new-machine sheet's defaults
// for this host (its own architecture, processors and memory it can give),
// and the refusal of an installation medium of the other architecture before
// anything is written.
#include <QCoro/QCoroTask>
#include <algorithm>
#include <filesystem>

#include "library/cli/commands.h"
#include "tests/fakes/iso_image.h"
#include "tests/library/library_fixture.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

QCoro::Task<> into(QCoro::Task<int> task, int* status) { *status = co_await task; }

class CapturedOutput : public cli::CommandOutput {
public:
    void out(const std::string& text) override { standard += text; }
    void err(const std::string& text) override { error += text; }
    void progress(double) override {}
    void endProgress() override {}
    std::string standard;
    std::string error;
};

class CreateCommandTest : public LibraryFixture {
public:
    struct Outcome {
        int status;
        std::string out, err;
    };
    Outcome create(const std::vector<std::string>& words) {
        auto parsed = cli::parseInvocation(words, directory.path());
        const auto* invocation = std::get_if<cli::Invocation>(&parsed);
        EXPECT_NE(invocation, nullptr);
        if (!invocation) return {cli::exitUsage, {}, {}};
        cli::CommandContext context{*library, backend, false, {}, nullptr};
        auto output = std::make_shared<CapturedOutput>();
        int status = -1;
        QCoro::waitFor(into(cli::execute(*invocation, context, output), &status));
        return {status, output->standard, output->error};
    }
    void useHost(HostFacts facts) {
        host = facts;
        open();
    }
};

TEST_F(CreateCommandTest, LinuxWithNothingElseFitsHostsOfOneToEightCores) {
    struct Case {
        std::int64_t cores;
        GuestArchitecture host;
        std::int64_t cpus;
    };
    const Case cases[] = {{1, GuestArchitecture::x86_64, 2},
                          {2, GuestArchitecture::x86_64, 2},
                          {4, GuestArchitecture::x86_64, 4},
                          {8, GuestArchitecture::x86_64, 4},
                          {2, GuestArchitecture::arm64, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::string(rawValue(c.host)));
        useHost({c.cores, 16 * GiB, c.host, false});
        const Outcome outcome = create({"create", "--os", "linux"});
        ASSERT_EQ(outcome.status, cli::exitSuccess) << outcome.err;
        const auto id = UUID::parse(outcome.out.substr(0, 36));
        ASSERT_TRUE(id);
        const auto machine = library->machine(*id);
        ASSERT_TRUE(machine);
        EXPECT_EQ(machine->architecture, c.host);
        EXPECT_EQ(machine->cpuCount, c.cpus);
        EXPECT_EQ(machine->memoryGiB, 4);
        EXPECT_EQ(machine->diskGiB, 32);
        EXPECT_EQ(machine->name, "My Linux");
    }
    // Windows too gets this computer's architecture; an explicit one stays.
    useHost({2, 16 * GiB, GuestArchitecture::x86_64, false});
    const Outcome windows = create({"create", "--os", "windows", "--name", "Win"});
    ASSERT_EQ(windows.status, cli::exitSuccess) << windows.err;
    EXPECT_EQ(library->machine(*UUID::parse(windows.out.substr(0, 36)))->architecture, GuestArchitecture::x86_64);
    const Outcome arm = create({"create", "--os", "linux", "--arch", "arm64", "--name", "Arm"});
    ASSERT_EQ(arm.status, cli::exitSuccess) << arm.err;
    EXPECT_EQ(library->machine(*UUID::parse(arm.out.substr(0, 36)))->architecture, GuestArchitecture::arm64);
}

TEST_F(CreateCommandTest, InstallerOfTheOtherArchitectureIsRefusedBeforeAnythingIsWritten) {
    useHost({4, 16 * GiB, GuestArchitecture::x86_64, false});
    const fs::path arm = directory.path() / "debian-arm64.iso";
    const fs::path silent = directory.path() / "tools.iso";
    writeISO(arm, {"EFI/BOOT/BOOTAA64.EFI"});
    writeISO(silent, {"README.TXT"});

    const Outcome refused = create({"create", "--os", "linux", "--installer", arm.string()});
    EXPECT_EQ(refused.status, cli::exitFailure);
    EXPECT_NE(refused.err.find("This installation medium is for ARM64 computers, but this machine is Intel 64-bit."),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(library->machines().empty());
    EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root) ||
                std::none_of(fs::directory_iterator(root), fs::directory_iterator(),
                             [](const auto& entry) { return entry.path().extension() == ".kestrelvm"; }));

    EXPECT_EQ(create({"create", "--os", "linux", "--arch", "arm64", "--installer", arm.string()}).status,
              cli::exitSuccess);
    EXPECT_EQ(create({"create", "--os", "linux", "--installer", silent.string(), "--name", "Tools"}).status,
              cli::exitSuccess);
    EXPECT_EQ(library->machines().size(), 2u);
}

}  // namespace
}  // namespace kestrel::testing
