// Express installation scripts from libosinfo's database for Debian, Ubuntu,
// Fedora and Windows media made in the test: the script holds the user, the
// locale and the computer name, and a password hash (never the password)
// where the installer takes one; an initrd delivery appends the script to
// the installer's initrd as a cpio member; a Windows one writes it on a disc.
#include "engine/express_installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/vm_error.h"
#include "engine/archive_library.h"
#include "tests/core/temporary_directory.h"
#include "tests/fakes/iso_image.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using ExpressInstallation::Delivery;

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The members of the newc cpio archives in a file, read the way the kernel
// reads them (after whatever came before the first one), name to contents.
std::map<std::string, std::string> cpioMembers(const std::string& bytes) {
    std::map<std::string, std::string> members;
    // 070701 is the magic of a newc header. The search skips the installer's own initrd; without a
    // match the loop below does not run.
    std::size_t at = bytes.find("070701");
    // A newc header is 110 bytes: the magic's 6 and 13 fields of 8 hex digits. The lambda holds at
    // by reference, so it reads the header the loop has reached.
    const auto hex = [&](std::size_t offset) { return std::stoul(bytes.substr(at + offset, 8), nullptr, 16); };
    const auto aligned = [](std::size_t value) { return (value + 3) & ~std::size_t{3}; };
    while (at != std::string::npos && at + 110 <= bytes.size() && bytes.compare(at, 6, "070701") == 0) {
        // The file size is the seventh field, at 6 + 6 * 8 = 54, and the name size the twelfth, at
        // 6 + 11 * 8 = 94. The name size counts the closing NUL, which the name leaves off.
        const std::size_t size = hex(54);
        const std::size_t nameSize = hex(94);
        const std::string name = bytes.substr(at + 110, nameSize - 1);
        // Header with name, and data, are each padded to 4 bytes. Offsets count from the start of
        // the file, which is right only if the archive itself starts at a multiple of 4. With at
        // 12 and preseed.cfg, 12 bytes with its NUL, 12 + 110 + 12 = 134 becomes 136.
        const std::size_t data = aligned(at + 110 + nameSize);
        if (name == "TRAILER!!!") break;
        members[name] = bytes.substr(data, size);
        at = aligned(data + size);
    }
    return members;
}

class ExpressInstallationTest : public ::testing::Test {
public:
    // Runs once, before any test calls generate. Pointing libosinfo's user and local folders at a
    // path that does not exist keeps definitions added on the developer's machine from changing
    // which script comes out.
    static void SetUpTestSuite() {
        ::setenv("OSINFO_USER_DIR", "/nonexistent/kestrel-test", 1);
        ::setenv("OSINFO_LOCAL_DIR", "/nonexistent/kestrel-test", 1);
    }
    TemporaryDirectory directory;
    ExpressInstallation::Settings settings{"Ada Lovelace", "ada", "S3cret pass!", "analytical",
                                           "en_GB",        "gb",  "Europe/London"};
};

TEST_F(ExpressInstallationTest, ScriptsHoldTheAccountAndLocaleButNoPasswordWhereAHashWill) {
    struct Case {
        const char* volumeID;
        std::vector<std::string> files;
        const char* fileName;
        Delivery delivery;
        // Chooses the checks: true asks for a hash, no plain password and the kernel argument;
        // false asks for the plain password and leaves kernelArgument unread.
        bool hashed;
        const char* kernelArgument;  // a word the kernel command line holds
    };
    const Case cases[] = {
        {"Debian 11.5.0 amd64 n",
         {"install.amd/vmlinuz", "install.amd/initrd.gz"},
         "preseed.cfg",
         Delivery::initrd,
         true,
         "priority=critical"},
        {"Debian 12.8.0 amd64 n",
         {"install.amd/vmlinuz", "install.amd/initrd.gz"},
         "preseed.cfg",
         Delivery::initrd,
         true,
         "priority=critical"},
        {"Ubuntu 22.04.4 LTS amd64",
         {"casper/vmlinuz", "casper/initrd"},
         "preseed.cfg",
         Delivery::initrd,
         true,
         "preseed"},
        {"Fedora-S-dvd-x86_64-41",
         {"images/pxeboot/vmlinuz", "images/pxeboot/initrd.img"},
         "fedora.ks",
         Delivery::initrd,
         true,
         "ks"},
        {"CCCOMA_X64FRE_EN-GB_DV9", {"setup.exe"}, "autounattend.xml", Delivery::cdrom, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volumeID);
        const fs::path medium = directory.path() / "medium.iso";
        // fileName is a plain char pointer, so the std::string in the comparison is what makes it
        // compare text and not addresses. Only the Windows medium gets a publisher.
        writeISO(medium, c.files, c.volumeID,
                 c.fileName == std::string("autounattend.xml") ? "MICROSOFT CORPORATION" : "");
        const auto script = ExpressInstallation::generate(medium, settings);
        EXPECT_EQ(script.fileName, c.fileName);
        EXPECT_EQ(script.delivery, c.delivery);
        // The search minds case, so the full name Ada Lovelace alone does not satisfy it.
        EXPECT_NE(script.text.find("ada"), std::string::npos);
        EXPECT_NE(script.text.find("analytical"), std::string::npos);
        // Windows names the locale en-GB, in whatever case (its answer files
        // from the database write EN-GB).
        std::string lower = script.text;
        // tolower is undefined for negative values, so the lambda takes each byte as unsigned
        // char; the script may hold bytes above 127.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_TRUE(lower.find("en_gb") != std::string::npos || lower.find("en-gb") != std::string::npos)
            << script.text;
        EXPECT_EQ(script.text.find("KestrelPassword"), std::string::npos);
        if (c.hashed) {
            EXPECT_EQ(script.text.find("S3cret pass!"), std::string::npos) << script.text;
            // $6$ opens a SHA-512 crypt hash, so this shows that the password went in hashed and
            // was not merely left out.
            EXPECT_NE(script.text.find("$6$"), std::string::npos);
            EXPECT_NE(script.kernelArguments.find(c.kernelArgument), std::string::npos) << script.kernelArguments;
            EXPECT_EQ(script.kernelArguments.find("S3cret"), std::string::npos);
        } else {
            // A Windows answer file takes the password itself.
            EXPECT_NE(script.text.find("S3cret pass!"), std::string::npos);
        }
    }
}

TEST_F(ExpressInstallationTest, TheInitrdGetsTheScriptAsAMember) {
    const fs::path medium = directory.path() / "debian.iso";
    writeISO(medium, {"install.amd/vmlinuz", "install.amd/initrd.gz"}, "Debian 11.5.0 amd64 n");
    const auto script = ExpressInstallation::generate(medium, settings);
    const fs::path kernel = directory.path() / "vmlinuz";
    const fs::path initrd = directory.path() / "initrd";
    ExpressInstallation::prepareInitrdBoot(medium, script, kernel, initrd);
    EXPECT_EQ(contents(kernel), "boot loader");
    const std::string bytes = contents(initrd);
    EXPECT_TRUE(bytes.starts_with("boot loader")) << "the installer's own initrd comes first";
    // The kernel takes a following archive only at a multiple of 4 bytes.
    EXPECT_EQ(bytes.find("070701") % 4, 0u);
    // 11 is the length of "boot loader". The first byte after it that is not zero must begin the
    // archive's magic, so an archive at 12 has one zero before it.
    EXPECT_EQ(bytes.find_first_not_of('\0', 11), bytes.find("070701")) << "zeros pad the installer's initrd";
    const auto members = cpioMembers(bytes);
    ASSERT_TRUE(members.contains("preseed.cfg"));
    EXPECT_EQ(members.at("preseed.cfg"), script.text);
    // The initrd now carries the password hash, so only its owner may read it.
    for (const fs::path& file : {kernel, initrd})
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ExpressInstallationTest, WindowsGetsItsAnswerFileOnADisc) {
    const fs::path medium = directory.path() / "windows.iso";
    writeISO(medium, {"setup.exe"}, "CCCOMA_X64FRE_EN-GB_DV9", "MICROSOFT CORPORATION");
    const auto script = ExpressInstallation::generate(medium, settings);
    const fs::path disc = directory.path() / "answers.iso";
    ExpressInstallation::writeAnswerDisc(script, disc);
    EXPECT_EQ(fs::status(disc).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const Archive::Library* library = Archive::library();
    ASSERT_TRUE(library);
    archive* reader = library->archive_read_new();
    library->archive_read_support_format_iso9660(reader);
    ASSERT_EQ(library->archive_read_open_filename(reader, disc.c_str(), 10240), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    std::string found;
    // The loop stops at the end of the disc or at an error. If the file was not met by then, found
    // stays empty and the last check fails.
    while (library->archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        if (std::string(library->archive_entry_pathname(entry)) != "autounattend.xml") continue;
        // The 16 spare bytes let a file longer than the script show up. For a script of 1000 bytes
        // and a file of 1003, the read returns 1003 and the texts differ; a buffer of 1000 would
        // cut the file to a false match.
        std::string data(script.text.size() + 16, '\0');
        data.resize(static_cast<std::size_t>(library->archive_read_data(reader, data.data(), data.size())));
        found = data;
    }
    library->archive_read_free(reader);
    EXPECT_EQ(found, script.text);
}

TEST_F(ExpressInstallationTest, RefusalsSayWhy) {
    const fs::path unknown = directory.path() / "unknown.iso";
    writeISO(unknown, {"data.bin"}, "MY DATA");
    const fs::path live = directory.path() / "live.iso";
    writeISO(live, {"casper/vmlinuz"}, "Ubuntu-Server 24.04.1 LTS amd64");
    for (const fs::path& medium : {unknown, live}) {
        SCOPED_TRACE(medium.filename().string());
        EXPECT_THROW(ExpressInstallation::generate(medium, settings), VMError);
    }
    // Another test gets a script from a medium with this label and these files, so a refusal below
    // comes from the settings.
    const fs::path debian = directory.path() / "debian.iso";
    writeISO(debian, {"install.amd/vmlinuz", "install.amd/initrd.gz"}, "Debian 11.5.0 amd64 n");
    struct Bad {
        const char* what;
        ExpressInstallation::Settings settings;
    };
    // Each row spoils one value of an otherwise plain set. In the last, the line break would make
    // the rest of the name a preseed line of its own, setting the root password.
    const Bad bad[] = {
        {"a user name with a space", {"Ada", "ada lovelace", "pw", "host"}},
        {"a computer name with a dot", {"Ada", "ada", "pw", "host.example"}},
        {"no password", {"Ada", "ada", "", "host"}},
        {"a name over two lines", {"Ada\nd-i passwd/root-password password x", "ada", "pw", "host"}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        try {
            ExpressInstallation::generate(debian, b.settings);
            // Reached only when generate accepts the settings; it records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << "taken";
        } catch (const VMError& error) {
            EXPECT_EQ(error.kind(), VMError::Kind::invalid);
        }
    }
}

}  // namespace
}  // namespace kestrel::testing
