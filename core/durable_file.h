#pragma once
// File-system helpers that survive crashes and power cuts, and copies that
// keep sparse disk images sparse. Failures throw std::filesystem_error.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrel::DurableFiles {

namespace fs = std::filesystem;

// Reads a whole file.
std::string readFile(const fs::path& path);

// Writes to a temporary file beside the target, fsyncs it, renames it over the
// target and fsyncs the directory: a reader sees the old or the new bytes,
// before and after a power cut. Failures up to the rename throw. After it the
// new bytes are in place and the write has succeeded; a failed fsync of the
// directory is returned, not thrown: it leaves in doubt only whether the
// rename survives a power cut, which matters to a caller that is about to
// publish the directory itself.
std::error_code atomicWrite(const fs::path& target, std::string_view bytes, mode_t mode = 0644);

// Makes a rename or a new entry in the directory durable.
void syncDirectory(const fs::path& directory);

// Creates every missing directory of path; new ones get exactly the mode.
void makeDirectories(const fs::path& path, mode_t mode);

// Renames without replacing an existing target (fails with EEXIST).
void renameNoReplace(const fs::path& from, const fs::path& to);

// Swaps two existing entries in one atomic step. Returns false when the file
// system cannot exchange (nothing changed then); other failures throw.
bool exchange(const fs::path& a, const fs::path& b);

// Progress of a copy in bytes of file data. The total is measured before the
// copy starts; done only grows, is reported at most once per 16 MiB piece or
// per file, and ends at the total when the copy succeeds. The report runs on
// the copying thread, between pieces, so it must be quick; an exception it
// throws ends the copy. Without a report nothing is measured.
using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Copies a file: a copy-on-write clone where the file system has one, else
// the data extents only, so holes stay holes. Keeps the mode; the copy is
// fsynced before returning. The total is the file's data extents.
void copyFile(const fs::path& from, const fs::path& to, const CopyProgress& progress = {});

// Copies a directory tree (files, subdirectories with their modes, symbolic
// links as links) to a new directory. The total is the data extents of all
// its files.
void copyTree(const fs::path& from, const fs::path& to, const CopyProgress& progress = {});

// The bytes of a file's data extents (its size less its holes).
std::uint64_t fileDataBytes(const fs::path& path);

// Bytes of file data in a tree, as copyTree measures its total.
std::uint64_t treeDataBytes(const fs::path& folder);

// Bytes the tree occupies on disk: the blocks allocated to its files,
// directories and links, so a sparse image counts only what it holds. Clones
// that share blocks each count them in full.
std::uint64_t treeAllocatedBytes(const fs::path& folder);

// Removes a path and everything below it, ignoring every error.
void removeQuietly(const fs::path& path) noexcept;

}  // namespace kestrel::DurableFiles
