#include "tests/fakes/iso_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace kestrel::testing {

namespace {

// Distribution media name themselves in the volume id ("Debian 11.5.0 amd64
// n"), spaces and lower case included, which libarchive's writer turns into
// d-characters; xorriso writes it as given. The image is bootable (an El
// Torito catalogue with a small boot image), as installation media are and as
// libosinfo requires.
void writeWithXorriso(const std::filesystem::path& path, const std::vector<std::string>& files,
                      const std::string& volumeID, const std::string& publisher) {
    const std::filesystem::path tree = path.string() + ".tree";
    std::filesystem::remove_all(tree);
    for (const auto& file : files) {
        std::filesystem::create_directories((tree / file).parent_path());
        std::ofstream(tree / file) << "boot loader";
    }
    std::ofstream(tree / "boot.img", std::ios::binary) << std::string(2048, '\0');
    std::vector<std::string> words{"xorriso",  "-as",           "mkisofs", "-quiet",      "-R",
                                   "-V",       volumeID,        "-c",      "boot.cat",    "-b",
                                   "boot.img", "-no-emul-boot", "-o",      path.string(), tree.string()};
    if (!publisher.empty()) words.insert(words.begin() + 5, {"-publisher", publisher});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Its banner would only clutter the tests' output.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "xorriso", &quiet, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) throw std::runtime_error("xorriso could not be started");
    int status = 0;
    ::waitpid(child, &status, 0);
    std::filesystem::remove_all(tree);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("xorriso failed");
}

}  // namespace

void writeISO(const std::filesystem::path& path, const std::vector<std::string>& files, const std::string& volumeID,
              const std::string& publisher) {
    if (!volumeID.empty()) return writeWithXorriso(path, files, volumeID, publisher);
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    const auto check = [&](int status) {
        if (status != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer.get()));
    };
    check(archive_write_set_format_iso9660(writer.get()));
    // Rock Ridge keeps the names' case, as distribution media do.
    check(archive_write_set_format_option(writer.get(), "iso9660", "rockridge", "1"));
    check(archive_write_open_filename(writer.get(), path.c_str()));
    const std::string contents = "boot loader";
    for (const auto& file : files) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), file.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents.size()));
        check(archive_write_header(writer.get(), entry.get()));
        if (archive_write_data(writer.get(), contents.data(), contents.size()) < 0)
            throw std::runtime_error(archive_error_string(writer.get()));
    }
    check(archive_write_close(writer.get()));
}

}  // namespace kestrel::testing
