#pragma once
// The files of a bundle taken for what they claim to be. A bundle folder may
// come from anywhere (copied from another computer, unpacked from an
// archive), so a file in it may be a link to somewhere else, a FIFO that
// never answers, a device that never ends. Kestrel VM uses only regular
// files of the bundle's own: opened without following a link and without
// waiting, checked after opening, and read only up to a bound. Every refusal
// names the file and its bundle, and says what to do.
#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrel {

// Far above any manifest or record Kestrel VM writes.
inline constexpr std::size_t bundleRecordLimit = 1024 * 1024;

// Reads a small file of a bundle (a manifest, a snapshot record) whole.
// Throws VMError when it is not a regular file or is longer than limit, and
// std::filesystem_error when it cannot be read (missing, for example).
std::string readBundleFile(const std::filesystem::path& file, std::size_t limit = bundleRecordLimit);

// What the user chose outside the library (an installation image, a driver
// CD, a shared folder, firmware) taken for what it claims to be: Kestrel VM
// hands it to QEMU, which would wait for ever on a named pipe and read a
// device without end. Links are followed (firmware folders are folders of
// links), but what they lead to must be a regular file, or for a folder a
// folder. Nothing waits: the file is opened without blocking and checked on
// what was opened. Throws VMError, naming what (for example "The
// installation image") and its path and saying what to do (remedy), when it
// is something else, and std::filesystem_error when it cannot be examined
// (missing, for example).
void checkChosenFile(const std::filesystem::path& file, const std::string& what, const std::string& remedy);
void checkChosenFolder(const std::filesystem::path& folder, const std::string& what, const std::string& remedy);

// Checks, without opening anything, that every file Kestrel VM keeps in the
// bundle folder (the disk, the variable stores, the saved memory, the
// manifest...) is, where present, a regular file and not a link. Throws
// VMError for the first that is not, std::filesystem_error when one cannot be
// examined.
void checkBundleFiles(const std::filesystem::path& bundle);

}  // namespace kestrel
