/*
 * Covers where QEMU, swtpm and the firmware are looked for, and when hardware acceleration
 * applies. Loading is tested by storing JSON text under the "qemuTools" key of in-memory settings
 * and reading it back, with defaults wherever the record is not usable. The checks for missing
 * programs run against a temporary folder that starts empty and gains files step by step, so the
 * order in which problems are reported can be seen. The last test differs: it looks at the real
 * default locations.
 */
#include "core/qemu_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/vm_error.h"
#include "tests/core/temporary_directory.h"

using namespace kestrel;
using namespace kestrel::testing;
namespace fs = std::filesystem;

namespace {

// The missing program, at the path the settings hold, and its Debian package.
std::string installQEMU(const QEMUTools& tools, GuestArchitecture architecture) {
    // The 32-bit and 64-bit x86 guests share one program, so just arm64 needs telling apart.
    // Package and program names differ: qemu-system-aarch64 comes in the package qemu-system-arm.
    const bool arm = architecture == GuestArchitecture::arm64;
    return std::string("QEMU's ") + (arm ? "qemu-system-aarch64" : "qemu-system-x86_64") +
           " is missing or not executable at " + tools.binary(architecture) + ". Install the Debian package " +
           (arm ? "qemu-system-arm" : "qemu-system-x86") + ", or choose its executable in Settings.";
}
const std::string installSwtpm = "Windows needs swtpm for its TPM 2.0. Install swtpm, then check Settings.";

// Firmware is named by its bare file name, while the message for QEMU gives the full path.
std::string firmwareMissing(const char* file) {
    return std::string("QEMU firmware is missing: ") + file + ". Choose QEMU's firmware folder in Settings.";
}

// Returns the message of a failed check, or an empty string when the tools pass. The kind of error
// is verified here, so callers compare text alone.
std::string checkFailure(const QEMUTools& tools, GuestArchitecture architecture) {
    try {
        tools.check(architecture);
    } catch (const VMError& error) {
        EXPECT_EQ(error.kind(), VMError::Kind::unsupported) << error.what();
        return error.what();
    }
    return "";
}

// A tool folder with the files a case asks for.
class ToolFolder {
public:
    // The mode is set with chmod after the stream has closed, because a newly created file gets
    // its mode from the umask. Calling this again for the same name rewrites the file and changes
    // its mode, which a test below uses to take away the right to execute.
    fs::path file(const char* name, mode_t mode) {
        const fs::path path = directory.path() / name;
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Points the programs and the firmware at the folder whether or not the files exist, so
    // nothing installed on the computer can satisfy a check by accident.
    QEMUTools tools() const {
        QEMUTools tools;
        tools.armBinary = (directory.path() / "qemu-system-aarch64").string();
        tools.intelBinary = (directory.path() / "qemu-system-x86_64").string();
        tools.swtpm = (directory.path() / "swtpm").string();
        tools.firmwareDirectory = directory.path().string();
        return tools;
    }

private:
    // Has to outlive the checks, as the paths from tools() lead into it.
    TemporaryDirectory directory;
};

}  // namespace

TEST(QEMUTools, LoadsDefaultsUnlessAllFiveMembersAreStrings) {
    InMemorySettings settings;
    EXPECT_EQ(QEMUTools::load(settings), QEMUTools{});
    EXPECT_EQ(QEMUTools{}.networkClient, "") << "QEMU's own VDE client by default";
    EXPECT_TRUE(QEMUTools{}.hardwareAcceleration);

    QEMUTools custom;
    custom.armBinary = "/custom/qemu-arm";
    custom.firmwareDirectory = "/custom/share";
    custom.hardwareAcceleration = false;
    QEMUTools accelerated = custom;
    accelerated.hardwareAcceleration = true;
    // Shows that equality takes the acceleration setting into account. Without that, the
    // comparison after loading could not notice that the setting was lost.
    EXPECT_NE(custom, accelerated);
    custom.save(settings);
    EXPECT_EQ(nlohmann::json::parse(*settings.value("qemuTools"))["hardwareAcceleration"], false);
    EXPECT_EQ(QEMUTools::load(settings), custom);

    // Lacks networkClient, so it is refused although the four other locations are fine. The slash
    // escaped in "\/a" is valid JSON and is read as "/a" in the records below.
    const std::string four = R"({"armBinary":"\/a","intelBinary":"/b","firmwareDirectory":"/c","swtpm":"/d"})";
    const std::vector<std::string> invalid = {
        four, "not json", "[]",
        R"({"armBinary":1,"intelBinary":"/b","firmwareDirectory":"/c","swtpm":"/d","networkClient":"/e"})"};
    for (const std::string& stored : invalid) {
        settings.setValue("qemuTools", stored);
        // One bad member discards the whole record: the good "/b" is not kept beside defaults for
        // the rest.
        EXPECT_EQ(QEMUTools::load(settings), QEMUTools{}) << stored;
    }
    // Records saved before the acceleration choice existed keep it on; the five
    // locations alone decide whether a record is valid.
    const std::string five =
        R"({"armBinary":"\/a","intelBinary":"/b","firmwareDirectory":"/c","swtpm":"/d","networkClient":"/e")";
    // Once without the member and once with text in place of a boolean. The record five is left
    // without its closing brace so that the member can be appended before it is closed.
    for (const std::string& acceleration : {std::string(), std::string(R"(,"hardwareAcceleration":"no")")}) {
        settings.setValue("qemuTools", five + acceleration + "}");
        const QEMUTools loaded = QEMUTools::load(settings);
        EXPECT_EQ(loaded.armBinary, "/a") << acceleration;
        EXPECT_EQ(loaded.networkClient, "/e") << acceleration;
        EXPECT_TRUE(loaded.hardwareAcceleration) << acceleration;
    }
    // The macOS wrapper's path, the default of earlier builds and saved with
    // every record then, reads as QEMU's own client; any other client stays.
    for (const auto& [stored, loaded] :
         {std::pair{"/opt/socket_vmnet/bin/socket_vmnet_client", ""},
          std::pair{"/usr/local/bin/socket_vmnet_client", "/usr/local/bin/socket_vmnet_client"}, std::pair{"", ""}}) {
        auto record = nlohmann::json::parse(five + "}");
        record["networkClient"] = stored;
        settings.setValue("qemuTools", record.dump());
        EXPECT_EQ(QEMUTools::load(settings).networkClient, loaded) << stored;
        // The first character tells whether the expected client is empty. A wrapper is in use
        // exactly when a client is left after loading.
        EXPECT_EQ(QEMUTools::load(settings).wrapsBridge(), *loaded != '\0') << stored;
    }
    settings.setValue("qemuTools", five + R"(,"hardwareAcceleration":false})");
    EXPECT_FALSE(QEMUTools::load(settings).hardwareAcceleration);
    // A valid choice does not rescue a record without locations: it loads as the defaults, in
    // which acceleration is on.
    settings.setValue("qemuTools", R"({"hardwareAcceleration":false})");
    EXPECT_EQ(QEMUTools::load(settings), QEMUTools{});
}

TEST(QEMUTools, AcceleratesOnlyWhenChosenAndTheHostCan) {
    using A = GuestArchitecture;
    const HostFacts x86KVM{8, 16ULL << 30, A::x86_64, true};
    const HostFacts x86NoKVM{8, 16ULL << 30, A::x86_64, false};
    // Host and guest would match here and KVM is there, so the refusal below comes from the 32-bit
    // guest alone.
    const HostFacts x86Host32{8, 16ULL << 30, A::x86, true};
    QEMUTools on, off;
    off.hardwareAcceleration = false;
    EXPECT_TRUE(on.accelerates(x86KVM, A::x86_64));
    EXPECT_FALSE(off.accelerates(x86KVM, A::x86_64));
    EXPECT_FALSE(on.accelerates(x86NoKVM, A::x86_64));
    // KVM runs guests of the host's own kind, so an arm64 guest on an x86_64 host has to be
    // emulated.
    EXPECT_FALSE(on.accelerates(x86KVM, A::arm64));
    EXPECT_TRUE(on.accelerates(HostFacts{8, 16ULL << 30, A::arm64, true}, A::arm64));
    EXPECT_FALSE(on.accelerates(x86Host32, A::x86)) << "the legacy profile always emulates";
}

TEST(QEMUTools, FirmwareNamesPerArchitecture) {
    QEMUTools tools;
    tools.firmwareDirectory = "/fw";
    EXPECT_EQ(tools.firmware(GuestArchitecture::arm64), "/fw/edk2-aarch64-code.fd");
    // The names do not follow one pattern: for the same guest the code file says aarch64 and the
    // variables file says arm. The x86 variables file says i386.
    EXPECT_EQ(tools.variables(GuestArchitecture::arm64), "/fw/edk2-arm-vars.fd");
    EXPECT_EQ(tools.firmware(GuestArchitecture::x86_64), "/fw/edk2-x86_64-code.fd");
    EXPECT_EQ(tools.variables(GuestArchitecture::x86), "/fw/edk2-i386-vars.fd");
    EXPECT_EQ(tools.binary(GuestArchitecture::x86), tools.intelBinary);
    EXPECT_EQ(tools.binary(GuestArchitecture::arm64), tools.armBinary);
}

// The order is QEMU's program first, then swtpm, then the code file of the firmware and last its
// variables. Each expectation leaves several things missing or just one, and the message shows
// which is reported.
TEST(QEMUTools, CheckReportsTheFirstMissingTool) {
    {
        ToolFolder folder;
        folder.file("qemu-system-x86_64", 0755);
        EXPECT_EQ(checkFailure(folder.tools(), GuestArchitecture::x86), "") << "legacy needs no TPM or firmware";
        // Both swtpm and the firmware are missing for this guest, so the message shows that swtpm
        // is looked at first.
        EXPECT_EQ(checkFailure(folder.tools(), GuestArchitecture::x86_64), installSwtpm);
        EXPECT_EQ(checkFailure(folder.tools(), GuestArchitecture::arm64),
                  installQEMU(folder.tools(), GuestArchitecture::arm64));
    }
    {
        ToolFolder folder;
        folder.file("qemu-system-aarch64", 0755);
        folder.file("swtpm", 0755);
        // Firmware is read and not run, so a mode without the right to execute is enough.
        folder.file("edk2-aarch64-code.fd", 0644);
        EXPECT_EQ(checkFailure(folder.tools(), GuestArchitecture::arm64), firmwareMissing("edk2-arm-vars.fd"));
        EXPECT_EQ(checkFailure(folder.tools(), GuestArchitecture::x86_64),
                  installQEMU(folder.tools(), GuestArchitecture::x86_64));
        folder.file("edk2-arm-vars.fd", 0644);
        EXPECT_EQ(checkFailure(folder.tools(), GuestArchitecture::arm64), "");
        folder.file("qemu-system-x86_64", 0755);
        // Neither x86_64 firmware file is in the folder, and the code file is the one named. The
        // swtpm made earlier serves this guest too.
        EXPECT_EQ(checkFailure(folder.tools(), GuestArchitecture::x86_64), firmwareMissing("edk2-x86_64-code.fd"));
        folder.file("qemu-system-aarch64", 0644);  // not executable
        EXPECT_EQ(checkFailure(folder.tools(), GuestArchitecture::arm64),
                  installQEMU(folder.tools(), GuestArchitecture::arm64));
    }
}

// Uses no temporary folder, so it passes only where both QEMU programs, swtpm and the firmware are
// installed at the default paths.
TEST(QEMUTools, DefaultsPassOnASetUpMachine) {
    const QEMUTools tools;
    EXPECT_EQ(checkFailure(tools, GuestArchitecture::arm64), "");
    EXPECT_EQ(checkFailure(tools, GuestArchitecture::x86_64), "");
}
