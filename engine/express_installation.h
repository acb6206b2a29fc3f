#pragma once
// An express (unattended) installation: the install script that libosinfo's
// database has for a recognised medium, filled in with the user's account
// and the desktop's locale, and the way it reaches the installer. Linux
// installers get it inside their initrd, booted directly with the kernel
// command line the database gives; Windows Setup finds it on a small extra CD.
//
// The password lives only in memory and in the script. Where the system's
// installer takes a password hash (Debian and Ubuntu preseed, Fedora
// kickstart), the script holds a SHA-512 crypt hash and never the password.
#include <filesystem>
#include <string>

namespace kestrel::ExpressInstallation {

struct Settings {
    std::string fullName;
    std::string user;
    std::string password;
    std::string computerName;
    std::string language = "en_US";  // a POSIX locale name
    std::string keyboard = "us";     // an X keyboard layout
    std::string timeZone = "UTC";    // an IANA time zone
};

enum class Delivery { initrd, cdrom };

struct Script {
    std::string fileName;  // as the installer looks for it: "preseed.cfg", "autounattend.xml"
    std::string text;
    Delivery delivery = Delivery::initrd;
    // initrd delivery: the installer's kernel and initrd inside the medium,
    // and the kernel command line that starts the unattended installation.
    std::string kernel;
    std::string initrd;
    std::string kernelArguments;
};

// The script for the recognised medium. Throws VMError (kind unsupported)
// when the medium has no express installation, (invalid) when a setting is
// not acceptable.
Script generate(const std::filesystem::path& medium, const Settings& settings);

// The desktop's language and time zone as the installers name them.
Settings withDesktopLocale(Settings settings);

// The files an initrd delivery boots: the installer's kernel copied out of
// the medium, and its initrd with the script appended as a cpio member at
// its root. Both are written 0600. Throws VMError when the medium cannot be
// read.
void prepareInitrdBoot(const std::filesystem::path& medium, const Script& script, const std::filesystem::path& kernel,
                       const std::filesystem::path& initrd);

// A small ISO 9660 image (0600) holding the script at its root, for the
// installers that look for their answer file on a CD.
void writeAnswerDisc(const Script& script, const std::filesystem::path& image);

}  // namespace kestrel::ExpressInstallation
