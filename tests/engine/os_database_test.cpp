// Installation media recognised through libosinfo: by the system's osinfo-db
// (Debian 11), by Kestrel's own database beside it (the releases the system's
// does not know), and by a newer database the user imported; an unknown
// medium, a file that is no ISO image and a missing one are simply not
// recognised.
#include "engine/os_database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/core/temporary_directory.h"
#include "tests/fakes/iso_image.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t GiB = 1ULL << 30;

class OSDatabaseTest : public ::testing::Test {
public:
    // The database is read once per process: the user's imported one must be
    // in place before the first medium is identified, and the computer's own
    // imports must not count.
    static void SetUpTestSuite() {
        ::setenv("OSINFO_USER_DIR", KESTREL_TEST_SOURCE_DIR "/imported_osinfo", 1);
        ::setenv("OSINFO_LOCAL_DIR", "/nonexistent/kestrel-test", 1);
    }
    TemporaryDirectory directory;
};

TEST_F(OSDatabaseTest, MediaAreRecognisedByTheirVolumeID) {
    using A = GuestArchitecture;
    struct Case {
        const char* volumeID;
        std::vector<std::string> files;
        const char* name;
        std::optional<GuestOS> os;
        std::optional<A> architecture;
        const char* summary;
        bool express;
        const char* kernel;
    };
    const std::vector<std::string> debian{"install.amd/vmlinuz", "install.amd/initrd.gz"};
    const Case cases[] = {
        // The system's database.
        {"Debian 11.5.0 amd64 n", debian, "Debian 11", GuestOS::linux, A::x86_64,
         "Debian 11 \u00B7 Intel 64-bit netinst", true, "install.amd/vmlinuz"},
        // Kestrel's.
        {"Debian 12.8.0 amd64 n", debian, "Debian 12", GuestOS::linux, A::x86_64,
         "Debian 12 \u00B7 Intel 64-bit netinst", true, "install.amd/vmlinuz"},
        {"Debian 12.8.0 arm64 n",
         {"install.a64/vmlinuz"},
         "Debian 12",
         GuestOS::linux,
         A::arm64,
         "Debian 12 \u00B7 ARM64 netinst",
         true,
         "install.a64/vmlinuz"},
        {"Ubuntu 24.04.1 LTS amd64",
         {"casper/vmlinuz"},
         "Ubuntu 24.04 LTS",
         GuestOS::linux,
         A::x86_64,
         "Ubuntu 24.04 LTS \u00B7 Intel 64-bit desktop",
         false,
         "casper/vmlinuz"},
        {"Fedora-S-dvd-x86_64-41",
         {"images/pxeboot/vmlinuz"},
         "Fedora Linux 41",
         GuestOS::linux,
         A::x86_64,
         "Fedora Linux 41 \u00B7 Intel 64-bit server",
         true,
         "images/pxeboot/vmlinuz"},
        {"CCCOMA_X64FRE_EN-GB_DV9",
         {"setup.exe"},
         "Microsoft Windows 11",
         GuestOS::windows,
         A::x86_64,
         "Microsoft Windows 11 \u00B7 Intel 64-bit",
         true,
         ""},
        // The user's imported database.
        {"Debian 13.1.0 amd64 n", debian, "Debian 13", GuestOS::linux, A::x86_64,
         "Debian 13 \u00B7 Intel 64-bit netinst", true, "install.amd/vmlinuz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volumeID);
        const fs::path medium = directory.path() / "medium.iso";
        writeISO(medium, c.files, c.volumeID, "MICROSOFT CORPORATION");
        const auto found = OSDatabase::identify(medium);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->name, c.name);
        EXPECT_EQ(found->os, c.os);
        EXPECT_EQ(found->architecture, c.architecture);
        EXPECT_EQ(found->summary(), c.summary);
        EXPECT_EQ(found->expressInstallation, c.express);
        EXPECT_EQ(found->kernel, c.kernel);
    }
}

TEST_F(OSDatabaseTest, ResourcesAreTheSystemsRecommendations) {
    const fs::path medium = directory.path() / "debian.iso";
    writeISO(medium, {"install.amd/vmlinuz"}, "Debian 12.8.0 amd64 n");
    const auto found = OSDatabase::identify(medium);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->recommended, (OSDatabase::Resources{2, 2 * GiB, 20 * GiB}));
    EXPECT_EQ(found->minimum, (OSDatabase::Resources{1, 1 * GiB, 10 * GiB}));
}

TEST_F(OSDatabaseTest, WhatIsNotKnownIsNotRecognised) {
    const fs::path unknown = directory.path() / "backup.iso";
    writeISO(unknown, {"photos/one.jpg"}, "MY BACKUP 2024");
    const fs::path plain = directory.path() / "plain.iso";
    writeISO(plain, {"EFI/BOOT/BOOTX64.EFI"});
    const fs::path text = directory.path() / "notes.iso";
    std::ofstream(text) << "not an image";
    for (const fs::path& medium : {unknown, plain, text, directory.path() / "missing.iso", directory.path()}) {
        SCOPED_TRACE(medium.string());
        EXPECT_FALSE(OSDatabase::identify(medium));
    }
}

TEST_F(OSDatabaseTest, KestrelsDatabaseIsFoundFromTheSourceTree) {
    EXPECT_TRUE(fs::exists(OSDatabase::kestrelDatabase() / "os" / "debian.org" / "debian-12.xml"));
}

}  // namespace
}  // namespace kestrel::testing
