/*
 * Produces an unattended installation script for a recognised medium and packs it where the
 * installer will find it. generate checks the settings, lets libosinfo fill in a script with a
 * placeholder for the password, and then puts the hash or the password in itself. The delivery it
 * chooses decides the next call: prepareInitrdBoot for initrd, which copies the installer's kernel
 * and initrd out of the medium and appends the script, or writeAnswerDisc for cdrom, which writes
 * a small disc image. Both use the libarchive table, and failures throw VMError throughout.
 */
#include "engine/express_installation.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "core/vm_error.h"
#include "engine/archive_library.h"
#include "engine/osinfo_library.h"

namespace kestrel::ExpressInstallation {

namespace fs = std::filesystem;

namespace {

// libosinfo fills the templates with this in place of the password; the
// lines that carry it are then rewritten with a hash where the installer
// takes one, so that the database's templates never see the password.
constexpr const char* placeholder = "KestrelPasswordPlaceholder7f3a";

[[noreturn]] void unsupported() {
    throw VMError("This installation medium has no express installation. Install the system yourself.",
                  VMError::Kind::unsupported);
}

// libosinfo's getters may return null for an unset value; here that becomes an empty string, which
// the callers test for.
std::string text(const gchar* value) { return value ? value : ""; }

// crypt(3)'s SHA-512 form with 16 random salt characters.
std::string passwordHash(const std::string& password) {
    static constexpr char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::array<unsigned char, 16> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        throw VMError("Could not make a password hash: no random numbers.", VMError::Kind::failed);
    std::string salt = "$6$";
    // 256 is a multiple of 64, so each salt character is equally likely: byte 200 leaves 8, which
    // picks '6'.
    for (const unsigned char byte : random) salt += alphabet[byte % 64];
    crypt_data data{};
    const char* hash = ::crypt_r(password.c_str(), salt.c_str(), &data);
    // Failure shows as null or as a string that starts with '*', depending on the crypt library. A
    // good result points into data, so it must be copied into the returned string before data goes
    // out of scope.
    if (!hash || hash[0] == '*') throw VMError("Could not make a password hash.", VMError::Kind::failed);
    return hash;
}

// Building a new string character by character keeps the '&' of an inserted entity from being
// escaped again: a<b becomes a&lt;b.
std::string xmlEscaped(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The script with the placeholder replaced: by a hash in the lines of the
// preseed and kickstart forms that set a password, by the password itself
// only where the installer takes nothing else (Windows answer files).
std::string withPassword(const std::string& script, const std::string& password) {
    // One hash serves each account the script sets up, since the user and the administrator share
    // the password.
    const std::string hash = passwordHash(password);
    std::istringstream lines(script);
    std::ostringstream result;
    // Group 1 is the account, and group 2 is present only on the line that repeats the password
    // for confirmation.
    const std::regex preseed(R"(^d-i passwd/(user|root)-password(-again)? password )" + std::string(placeholder) + "$");
    // Group 1 keeps the indentation and group 2 the account name, both of which the replacement
    // line needs.
    const std::regex kickstart(R"(^(\s*)echo ')" + std::string(placeholder) + R"(' \|passwd --stdin (\S+)$)");
    const std::regex emptiness(R"(test -z ')" + std::string(placeholder) + "'");
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, preseed)) {
            // The line for user-password becomes user-password-crypted with the hash. Its -again
            // partner is dropped, because a hash is not confirmed by a second entry.
            if (!match[2].matched) result << "d-i passwd/" << match[1] << "-password-crypted password " << hash << '\n';
            continue;
        }
        if (std::regex_match(line, match, kickstart)) {
            // passwd --stdin expects the password itself, so the command becomes usermod -p, which
            // takes a hash. The single quotes keep the shell from expanding the '$' signs in it.
            result << match[1] << "usermod -p '" << hash << "' " << match[2] << '\n';
            continue;
        }
        // The script's test for an empty password gets a fixed non-empty word instead. The result
        // is the same, because check refuses an empty password, and the password stays out of the
        // line.
        line = std::regex_replace(line, emptiness, "test -z 'set'");
        // What is left is taken as XML text, hence the escaping. This runs after the hash forms
        // have been handled, so those lines never reach it.
        for (auto at = line.find(placeholder); at != std::string::npos; at = line.find(placeholder))
            line.replace(at, std::string_view(placeholder).size(), xmlEscaped(password));
        // getline removes the line end, so it is put back here; the result ends in a newline even
        // if the script did not.
        result << line << '\n';
    }
    return result.str();
}

// Names an installer would choke on, or that could step outside its field.
void check(const Settings& settings) {
    // One leading letter or underscore and up to 31 more characters make at most 32.
    static const std::regex login("[a-z_][a-z0-9_-]{0,31}");
    // Windows takes at most 15 characters; every installer takes those.
    static const std::regex host("[A-Za-z0-9]([A-Za-z0-9-]{0,13}[A-Za-z0-9])?");
    // regex_match must cover the whole string, so a valid beginning with something else after it
    // is refused.
    if (!std::regex_match(settings.user, login))
        throw VMError("Choose a user name of lower-case letters and digits, starting with a letter.",
                      VMError::Kind::invalid);
    // The first character, up to 13 in the middle and a last one make 15. The last may not be a
    // hyphen: "pc-1" passes and "pc-" does not.
    if (!std::regex_match(settings.computerName, host))
        throw VMError("Choose a computer name of up to 15 letters, digits and hyphens.", VMError::Kind::invalid);
    if (settings.password.empty()) throw VMError("Choose a password.", VMError::Kind::invalid);
    // The templates and withPassword work line by line, so a line break inside a value would start
    // a new line of the script, and a zero byte would cut the value short as a C string.
    for (const std::string* field : {&settings.fullName, &settings.password})
        for (const char c : *field)
            if (c == '\n' || c == '\r' || c == '\0')
                throw VMError("Names and passwords are one line each.", VMError::Kind::invalid);
}

// Owns one GObject reference. The release function is a run-time pointer because it comes from the
// loaded library table, not from linking.
template <typename T>
using Held = std::unique_ptr<T, void (*)(gpointer)>;

}  // namespace

// Settings are checked before the library is touched, so bad input is reported even where
// libosinfo is absent. The script's text may hold the password in plain form and needs to be kept
// private by whoever receives it.
Script generate(const fs::path& medium, const Settings& settings) {
    check(settings);
    const Osinfo::Library* library = Osinfo::library();
    if (!library) unsupported();
    // The lock and the context are declared before the Held objects and so are destroyed after
    // them: each reference is released while both are still in place, on a throw as well.
    std::lock_guard guard(Osinfo::osinfoLock());
    const Osinfo::OwnMainContext context(*library);
    const auto unref = reinterpret_cast<void (*)(gpointer)>(library->g_object_unref);
    OsinfoMedia* found = Osinfo::identifiedMedia(*library, medium);
    if (!found) unsupported();
    const Held<OsinfoMedia> media(found, unref);
    if (!library->osinfo_media_supports_installer_script(found)) unsupported();
    OsinfoOs* foundOS = library->osinfo_media_get_os(found);
    if (!foundOS) unsupported();
    const Held<OsinfoOs> os(foundOS, unref);

    // The medium's own scripts, else the system's; the desktop profile where
    // there is one, as a desktop's user expects.
    OsinfoInstallScriptList* list = library->osinfo_media_get_install_script_list(found);
    // An empty list counts like a missing one, but it still holds a reference, which has to be
    // released before the pointer is overwritten.
    if (!list || library->osinfo_list_get_length(OSINFO_LIST(list)) == 0) {
        if (list) library->g_object_unref(list);
        list = library->osinfo_os_get_install_script_list(foundOS);
    }
    if (!list) unsupported();
    const Held<OsinfoInstallScriptList> scripts(list, unref);
    // Points into the list without a reference of its own, so scripts must stay alive for as long
    // as chosen is used.
    OsinfoInstallScript* chosen = nullptr;
    for (gint index = 0; index < library->osinfo_list_get_length(OSINFO_LIST(list)); ++index) {
        auto* script = OSINFO_INSTALL_SCRIPT(library->osinfo_list_get_nth(OSINFO_LIST(list), index));
        const std::string profile = text(library->osinfo_install_script_get_profile(script));
        // The first script is the fallback, and a desktop one replaces it and ends the search. For
        // the profiles "jeos" and "desktop", chosen is first the one and then the other.
        if (!chosen || profile == "desktop") chosen = script;
        if (profile == "desktop") break;
    }
    if (!chosen) unsupported();

    Script result;
    const std::string kernel = text(library->osinfo_media_get_kernel_path(found));
    const std::string initrd = text(library->osinfo_media_get_initrd_path(found));
    const unsigned methods = library->osinfo_install_script_get_injection_methods(chosen);
    // The methods are a bit mask. Initrd delivery also needs both file paths from the database; if
    // either is empty, a script that allows it goes by cdrom instead.
    if ((methods & OSINFO_INSTALL_SCRIPT_INJECTION_METHOD_INITRD) && !kernel.empty() && !initrd.empty()) {
        result.delivery = Delivery::initrd;
        result.kernel = kernel;
        result.initrd = initrd;
        // Set before generation, so that the script and its command line are made for the delivery
        // chosen here.
        library->osinfo_install_script_set_preferred_injection_method(chosen,
                                                                      OSINFO_INSTALL_SCRIPT_INJECTION_METHOD_INITRD);
    } else if (methods & OSINFO_INSTALL_SCRIPT_INJECTION_METHOD_CDROM) {
        result.delivery = Delivery::cdrom;
        library->osinfo_install_script_set_preferred_injection_method(chosen,
                                                                      OSINFO_INSTALL_SCRIPT_INJECTION_METHOD_CDROM);
    } else {
        unsupported();
    }

    // This is an identifier for the configuration, not an address to fetch; names under .invalid
    // are reserved and never resolve.
    const Held<OsinfoInstallConfig> config(library->osinfo_install_config_new("http://kestrel-vm.invalid/express"),
                                           unref);
    OsinfoInstallConfig* values = config.get();
    library->osinfo_install_config_set_l10n_language(values, settings.language.c_str());
    library->osinfo_install_config_set_l10n_keyboard(values, settings.keyboard.c_str());
    library->osinfo_install_config_set_l10n_timezone(values, settings.timeZone.c_str());
    library->osinfo_install_config_set_user_login(values, settings.user.c_str());
    library->osinfo_install_config_set_user_realname(
        values, (settings.fullName.empty() ? settings.user : settings.fullName).c_str());
    // Both accounts get the placeholder, which withPassword later looks for; the real password is
    // not given to libosinfo.
    library->osinfo_install_config_set_user_password(values, placeholder);
    library->osinfo_install_config_set_admin_password(values, placeholder);
    library->osinfo_install_config_set_user_administrator(values, TRUE);
    library->osinfo_install_config_set_hostname(values, settings.computerName.c_str());
    const std::string architecture = text(library->osinfo_media_get_architecture(found));
    if (!architecture.empty()) library->osinfo_install_config_set_hardware_arch(values, architecture.c_str());
    // Kestrel's Linux machines have one virtio disk.
    if (result.delivery == Delivery::initrd) library->osinfo_install_config_set_target_disk(values, "/dev/vda");

    GError* error = nullptr;
    gchar* generated = library->osinfo_install_script_generate_for_media(chosen, found, values, nullptr, &error);
    if (!generated) {
        // The message is copied into reason before g_error_free releases it.
        const std::string reason = error && error->message ? error->message : "no reason given";
        if (error) library->g_error_free(error);
        throw VMError("Could not make the installation script: " + reason + ".", VMError::Kind::failed);
    }
    // The text is copied so that the GLib allocation can be freed at once, before withPassword,
    // which can throw.
    const std::string template_(generated);
    library->g_free(generated);
    result.text = withPassword(template_, settings.password);
    result.fileName = text(library->osinfo_install_script_get_expected_filename(chosen));
    // Only a directly booted kernel takes arguments from here; with cdrom delivery they stay
    // empty.
    if (result.delivery == Delivery::initrd) {
        gchar* line = library->osinfo_install_script_generate_command_line_for_media(chosen, found, values);
        result.kernelArguments = text(line);
        library->g_free(line);
    }
    return result;
}

namespace {

// Frees the handle on every way out, including the throws in extract.
struct Reader {
    const Archive::Library& library;
    archive* handle;
    ~Reader() { library.archive_read_free(handle); }
};

// The counterpart for writing. Freeing does not close the file descriptor, which the functions
// below do themselves.
struct Writer {
    const Archive::Library& library;
    archive* handle;
    ~Writer() { library.archive_write_free(handle); }
};

const Archive::Library& archiveLibrary() {
    const Archive::Library* library = Archive::library();
    if (!library)
        throw VMError("libarchive is not installed. Install libarchive13, then try again.", VMError::Kind::unsupported);
    return *library;
}

// Gives the database's paths and the medium's entry names one form, so that they can be compared:
// "./install/vmlinuz" and "/install/vmlinuz" both become "install/vmlinuz".
std::string normalised(const char* pathname) {
    std::string path = pathname ? pathname : "";
    if (path.starts_with("./")) path.erase(0, 2);
    while (path.starts_with('/')) path.erase(0, 1);
    return path;
}

// Without append the file must not exist yet, and with append it must. A symbolic link as the last
// part of the path is refused, and a new file is for its owner alone, since the script can carry a
// password. The caller closes the descriptor.
int privateFile(const fs::path& path, bool append) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_CREAT | O_EXCL), 0600);
    if (fd < 0) throw VMError("Could not write " + path.string() + ".", VMError::Kind::io);
    return fd;
}

// Copies the two files out of the medium in one pass over its tree.
void extract(const fs::path& medium, const std::map<std::string, fs::path>& wanted) {
    const Archive::Library& library = archiveLibrary();
    Reader reader{library, library.archive_read_new()};
    library.archive_read_support_format_iso9660(reader.handle);
    if (library.archive_read_open_filename(reader.handle, medium.c_str(), 64 * 1024) != ARCHIVE_OK)
        throw VMError("Could not read the installation medium " + medium.filename().string() + ".", VMError::Kind::io);
    // Counting the matches lets the loop stop once everything wanted is copied, without walking
    // the rest of a large medium.
    std::size_t found = 0;
    archive_entry* entry = nullptr;
    while (found < wanted.size() && library.archive_read_next_header(reader.handle, &entry) == ARCHIVE_OK) {
        const auto target = wanted.find(normalised(library.archive_entry_pathname(entry)));
        if (target == wanted.end()) {
            library.archive_read_data_skip(reader.handle);
            continue;
        }
        const int fd = privateFile(target->second, false);
        std::array<char, 1 << 16> buffer{};
        la_ssize_t read = 0;
        bool written = true;
        while ((read = library.archive_read_data(reader.handle, buffer.data(), buffer.size())) > 0)
            written = written && ::write(fd, buffer.data(), static_cast<std::size_t>(read)) == read;
        // fsync stands first so that it runs even after a failed write. Its result counts because
        // some write errors only show up there.
        written = ::fsync(fd) == 0 && written;
        ::close(fd);
        // The descriptor is already closed here, so throwing does not leak it. A negative read
        // means that the medium failed, not the target.
        if (read < 0 || !written)
            throw VMError("Could not copy " + target->first + " from the installation medium.", VMError::Kind::io);
        ++found;
    }
    if (found < wanted.size())
        throw VMError("The installation medium lacks its installer's kernel or initrd. Install the system yourself.",
                      VMError::Kind::unsupported);
}

}  // namespace

// Expects a script with initrd delivery, whose kernel and initrd paths are set. Neither target
// file may exist beforehand, because extract creates both.
void prepareInitrdBoot(const fs::path& medium, const Script& script, const fs::path& kernel, const fs::path& initrd) {
    extract(medium, {{normalised(script.kernel.c_str()), kernel}, {normalised(script.initrd.c_str()), initrd}});
    // The kernel unpacks every cpio archive it finds one after another, a
    // compressed one included: the script joins the installer's files at the
    // root, where the installer looks for it.
    // The kernel looks for a following archive only at a multiple of 4
    // bytes, skipping zeros: the installer's initrd is padded to one.
    const Archive::Library& library = archiveLibrary();
    Writer writer{library, library.archive_write_new()};
    library.archive_write_set_format_cpio_newc(writer.handle);
    // Zero turns off output blocking, so the archive is not padded to a block size and goes
    // directly after the installer's data.
    library.archive_write_set_bytes_per_block(writer.handle, 0);
    const int fd = privateFile(initrd, true);
    // Measured after extract has finished the copy and before anything is appended, so it is the
    // length of the installer's own initrd.
    const auto length = static_cast<std::size_t>(fs::file_size(initrd));
    // A length of 10 leaves 2 and gets 2 zeros; a length of 12 leaves 0, and the outer remainder
    // turns the 4 into none.
    const std::string padding((4 - length % 4) % 4, '\0');
    // The padding goes straight to the descriptor before libarchive opens it, so it lands ahead of
    // the archive. From here on, done skips the later steps once one has failed, while the cleanup
    // still runs.
    bool done = padding.empty() || ::write(fd, padding.data(), padding.size()) == static_cast<ssize_t>(padding.size());
    done = done && library.archive_write_open_fd(writer.handle, fd) == ARCHIVE_OK;
    archive_entry* entry = library.archive_entry_new();
    library.archive_entry_set_pathname(entry, script.fileName.c_str());
    library.archive_entry_set_filetype(entry, AE_IFREG);
    library.archive_entry_set_perm(entry, 0600);
    // The cpio header carries the size and is written before the data, so the size has to be known
    // at this point.
    library.archive_entry_set_size(entry, static_cast<la_int64_t>(script.text.size()));
    done = done && library.archive_write_header(writer.handle, entry) == ARCHIVE_OK;
    done = done && library.archive_write_data(writer.handle, script.text.data(), script.text.size()) ==
                       static_cast<la_ssize_t>(script.text.size());
    // Closing writes the archive's trailer, so its result matters as much as that of the data.
    done = done && library.archive_write_close(writer.handle) == ARCHIVE_OK;
    library.archive_entry_free(entry);
    done = ::fsync(fd) == 0 && done;
    ::close(fd);
    if (!done) throw VMError("Could not add the installation script to the installer.", VMError::Kind::io);
}

// For a script with cdrom delivery; image must not exist yet.
void writeAnswerDisc(const Script& script, const fs::path& image) {
    const Archive::Library& library = archiveLibrary();
    Writer writer{library, library.archive_write_new()};
    library.archive_write_set_format_iso9660(writer.handle);
    library.archive_write_set_format_option(writer.handle, "iso9660", "volume-id", "KESTREL_ANSWERS");
    // Windows Setup finds autounattend.xml by its name on the disc's root.
    library.archive_write_set_format_option(writer.handle, "iso9660", "rockridge", "1");
    // Joliet carries the long name that Windows reads. The strictest plain ISO 9660 names allow
    // eight characters before the dot, too few for the twelve of "autounattend".
    library.archive_write_set_format_option(writer.handle, "iso9660", "joliet", "1");
    const int fd = privateFile(image, false);
    bool done = library.archive_write_open_fd(writer.handle, fd) == ARCHIVE_OK;
    archive_entry* entry = library.archive_entry_new();
    library.archive_entry_set_pathname(entry, script.fileName.c_str());
    library.archive_entry_set_filetype(entry, AE_IFREG);
    library.archive_entry_set_perm(entry, 0600);
    library.archive_entry_set_size(entry, static_cast<la_int64_t>(script.text.size()));
    done = done && library.archive_write_header(writer.handle, entry) == ARCHIVE_OK;
    done = done && library.archive_write_data(writer.handle, script.text.data(), script.text.size()) ==
                       static_cast<la_ssize_t>(script.text.size());
    // The ISO writer needs to know the whole tree before it can lay out the disc, so the image is
    // completed by this call, and an error here means there is no usable disc.
    done = done && library.archive_write_close(writer.handle) == ARCHIVE_OK;
    library.archive_entry_free(entry);
    done = ::fsync(fd) == 0 && done;
    ::close(fd);
    if (!done) throw VMError("Could not write the answer file's disc.", VMError::Kind::io);
}

}  // namespace kestrel::ExpressInstallation
