#pragma once
// File-system helpers that survive crashes and power cuts, and copies that
// keep sparse disk images sparse. Failures throw std::filesystem_error.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrel::durable {

namespace fs = std::filesystem;

// Reads a whole file.
std::string readFile(const fs::path& path);

// Writes to a temporary file beside the target, fsyncs it, renames it over the
// target and fsyncs the directory: a reader sees the old or the new bytes,
// before and after a power cut.
void atomicWrite(const fs::path& target, std::string_view bytes, mode_t mode = 0644);

// Makes a rename or a new entry in the directory durable.
void syncDirectory(const fs::path& directory);

// Creates every missing directory of path; new ones get exactly the mode.
void makeDirectories(const fs::path& path, mode_t mode);

// Renames without replacing an existing target (fails with EEXIST).
void renameNoReplace(const fs::path& from, const fs::path& to);

// Swaps two existing entries in one atomic step. Returns false when the file
// system cannot exchange (nothing changed then); other failures throw.
bool exchange(const fs::path& a, const fs::path& b);

// Copies a file: a copy-on-write clone where the file system has one, else
// the data extents only, so holes stay holes. Keeps the mode; the copy is
// fsynced before returning.
void copyFile(const fs::path& from, const fs::path& to);

// Copies a directory tree (files, subdirectories with their modes, symbolic
// links as links) to a new directory.
void copyTree(const fs::path& from, const fs::path& to);

// Removes a path and everything below it, ignoring every error.
void removeQuietly(const fs::path& path) noexcept;

}  // namespace kestrel::durable
