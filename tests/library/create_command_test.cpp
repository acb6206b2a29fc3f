// kestrel-vm create with what it leaves out: the new-machine sheet's defaults
// for this host (its own architecture, processors and memory it can give),
// and the refusal of an installation medium of the other architecture before
// anything is written.
#include <QCoro/QCoroTask>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "library/cli/commands.h"
#include "tests/fakes/iso_image.h"
#include "tests/library/library_fixture.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;

// Carries the command's exit status out through a pointer, so the caller can wait on a task
// without a result. The target must live until the task ends, which the blocking wait in create()
// sees to.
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

// Takes a command line the way a client types it, from parsing to exit status, against the
// fixture's library. Tests choose the host with useHost() first, then call create() and read the
// machine's identity from the output.
class CreateCommandTest : public LibraryFixture {
public:
    struct Outcome {
        int status;
        std::string out, err;
    };
    // password: what the client read from --password-file.
    Outcome create(const std::vector<std::string>& words, std::optional<std::string> password = std::nullopt) {
        // Runs any command line, clone included, not only create. Words that do not parse never
        // reach the library: they come back as exitUsage with the parser's message, which keeps
        // them apart from a command that ran and failed.
        auto parsed = cli::parseInvocation(words, directory.path());
        auto* invocation = std::get_if<cli::Invocation>(&parsed);
        if (!invocation) return {cli::exitUsage, {}, std::get<cli::UsageError>(parsed).message};
        // The words only say where the password comes from, so its text is handed over separately,
        // as a client that has read it would.
        invocation->password = std::move(password);
        // Made anew for each call, because useHost() opens the library again and a context kept
        // from before would refer to the old one.
        cli::CommandContext context{*library, backend, false, {}, nullptr};
        auto output = std::make_shared<CapturedOutput>();
        int status = -1;
        // Blocks until the command has ended, so the context, the status and the invocation on
        // this stack frame outlive it.
        QCoro::waitFor(into(cli::execute(*invocation, context, output), &status));
        return {status, output->standard, output->error};
    }
    void useHost(HostFacts facts) {
        // The facts are set before the library is opened, so that the new instance is the one that
        // sees them.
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
    // The processors follow the host's cores but stay between 2 and 4: one core still gives 2, and
    // eight give 4. The last case shows that an ARM64 host gives an ARM64 machine.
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
        // The output begins with the new machine's identity, whose text form is 36 characters: 32
        // hexadecimal digits and 4 hyphens.
        const auto id = UUID::parse(outcome.out.substr(0, 36));
        ASSERT_TRUE(id);
        const auto machine = library->machine(*id);
        ASSERT_TRUE(machine);
        EXPECT_EQ(machine->architecture, c.host);
        EXPECT_EQ(machine->cpuCount, c.cpus);
        // The memory and disk are the same for every case, as only the cores and the architecture
        // vary.
        EXPECT_EQ(machine->memoryGiB, 4);
        EXPECT_EQ(machine->diskGiB, 32);
        EXPECT_EQ(machine->name, "My Linux");
    }
    // Windows too gets this computer's architecture; an explicit one stays.
    useHost({2, 16 * GiB, GuestArchitecture::x86_64, false});
    const Outcome windows = create({"create", "--os", "windows", "--name", "Win"});
    ASSERT_EQ(windows.status, cli::exitSuccess) << windows.err;
    EXPECT_EQ(library->machine(*UUID::parse(windows.out.substr(0, 36)))->architecture, GuestArchitecture::x86_64);
    // The host is Intel here, so an ARM64 machine shows that --arch wins over the host's default
    // and that another architecture is allowed.
    const Outcome arm = create({"create", "--os", "linux", "--arch", "arm64", "--name", "Arm"});
    ASSERT_EQ(arm.status, cli::exitSuccess) << arm.err;
    EXPECT_EQ(library->machine(*UUID::parse(arm.out.substr(0, 36)))->architecture, GuestArchitecture::arm64);
}

TEST_F(CreateCommandTest, InstallerOfTheOtherArchitectureIsRefusedBeforeAnythingIsWritten) {
    useHost({4, 16 * GiB, GuestArchitecture::x86_64, false});
    const fs::path arm = directory.path() / "debian-arm64.iso";
    const fs::path silent = directory.path() / "tools.iso";
    // BOOTAA64.EFI is the UEFI default boot file for ARM64, which is what gives this medium an
    // architecture. The other medium has no boot file and so nothing to contradict the machine.
    writeISO(arm, {"EFI/BOOT/BOOTAA64.EFI"});
    writeISO(silent, {"README.TXT"});

    // No --arch is given, so the machine takes the host's Intel architecture and the medium does
    // not fit.
    const Outcome refused = create({"create", "--os", "linux", "--installer", arm.string()});
    EXPECT_EQ(refused.status, cli::exitFailure);
    EXPECT_NE(refused.err.find("This installation medium is for ARM64 computers, but this machine is Intel 64-bit."),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(library->machines().empty());
    // The storage root may be missing, empty or hold other entries, as long as none is a machine's
    // bundle. The checks are in this order because iterating over a missing folder would throw.
    EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root) ||
                std::none_of(fs::directory_iterator(root), fs::directory_iterator(),
                             [](const auto& entry) { return entry.path().extension() == ".kestrelvm"; }));

    // The same file is taken once the machine is ARM64, so the refusal was about the mismatch and
    // not about the medium itself.
    EXPECT_EQ(create({"create", "--os", "linux", "--arch", "arm64", "--installer", arm.string()}).status,
              cli::exitSuccess);
    EXPECT_EQ(create({"create", "--os", "linux", "--installer", silent.string(), "--name", "Tools"}).status,
              cli::exitSuccess);
    // The ARM64 machine and Tools. The refused one is not among them.
    EXPECT_EQ(library->machines().size(), 2u);
}

// A recognised medium says what it is, gives the system (--os may be left
// out), the name and the recommended sizes; an unknown one needs --os.
TEST_F(CreateCommandTest, ARecognisedMediumGivesTheSystemNameAndSizes) {
    ::setenv("OSINFO_USER_DIR", "/nonexistent/kestrel-test", 1);
    ::setenv("OSINFO_LOCAL_DIR", "/nonexistent/kestrel-test", 1);
    useHost({8, 16 * GiB, GuestArchitecture::x86_64, false});
    const fs::path debian = directory.path() / "debian-11.5.0-amd64-netinst.iso";
    // Has the installer's kernel and initrd where Debian puts them, and a Debian title, in
    // contrast to the tools medium below.
    writeISO(debian, {"install.amd/vmlinuz", "install.amd/initrd.gz"}, "Debian 11.5.0 amd64 n");
    const Outcome made = create({"create", "--installer", debian.string()});
    ASSERT_EQ(made.status, cli::exitSuccess) << made.err;
    // The note goes to the error stream even on success, so that the standard output still begins
    // with the identity for scripts to read.
    EXPECT_EQ(made.err, "Recognised Debian 11 \u00B7 Intel 64-bit netinst.\n");
    const auto machine = library->machine(*UUID::parse(made.out.substr(0, 36)));
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->name, "Debian 11");
    EXPECT_EQ(machine->os, GuestOS::linux);
    EXPECT_EQ(machine->architecture, GuestArchitecture::x86_64);
    // The recommended sizes for this system replace the general defaults, which are 4 GiB of
    // memory and 32 GiB of disk.
    EXPECT_EQ(machine->memoryGiB, 2);
    EXPECT_EQ(machine->diskGiB, 24);

    const fs::path unknown = directory.path() / "tools.iso";
    writeISO(unknown, {"README.TXT"}, "TOOLS");
    const Outcome refused = create({"create", "--installer", unknown.string()});
    // A failure and not a usage error: the words are valid, and only reading the medium shows that
    // the system is unknown.
    EXPECT_EQ(refused.status, cli::exitFailure);
    EXPECT_NE(refused.err.find("--os windows or --os linux"), std::string::npos) << refused.err;
    EXPECT_EQ(create({"create", "--installer", unknown.string(), "--os", "linux"}).status, cli::exitSuccess);

    // Express: the script is made at creation, with a hash of the password.
    const Outcome express =
        create({"create", "--installer", debian.string(), "--express", "--user", "ada", "--password-file", "-"},
               "Horse battery 42");
    ASSERT_EQ(express.status, cli::exitSuccess) << express.err;
    const auto installing = *UUID::parse(express.out.substr(0, 36));
    // The script lies inside the machine's own bundle and exists before the first start.
    EXPECT_TRUE(fs::exists(library->store().bundle(installing) / ".express" / "preseed.cfg"));
    // The words parse, so this is again a failure of the command and not of its usage, unlike the
    // next call, which leaves out the user and the password file.
    EXPECT_EQ(create({"create", "--installer", unknown.string(), "--os", "linux", "--express", "--user", "ada",
                      "--password-file", "-"},
                     "x")
                  .status,
              cli::exitFailure);
    EXPECT_EQ(create({"create", "--installer", debian.string(), "--express"}).status, cli::exitUsage);
}

TEST_F(CreateCommandTest, CloneMakesANewMachine) {
    const Outcome made = create({"create", "--os", "linux", "--name", "First"});
    ASSERT_EQ(made.status, cli::exitSuccess) << made.err;
    const Outcome cloned = create({"clone", "First", "--name", "Second"});
    ASSERT_EQ(cloned.status, cli::exitSuccess) << cloned.err;
    // Clone prints the new machine's identity first, just as create does, so the copy is found in
    // the same way.
    const auto copy = library->machine(*UUID::parse(cloned.out.substr(0, 36)));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, "Second");
    // A clone has no default name: leaving out --name is refused while parsing, before the library
    // is asked.
    EXPECT_EQ(create({"clone", "First"}).status, cli::exitUsage);
}

}  // namespace
}  // namespace kestrel::testing
