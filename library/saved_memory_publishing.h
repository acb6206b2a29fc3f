#pragma once
// Publishing a saved memory file. The engine writes the guest's memory to
// Session.pending; only a complete, durable file may become Session.state,
// because the next run resumes from it without asking.
#include <cstdint>
#include <exception>
#include <filesystem>

namespace kestrel {

// A save writes at most the guest's memory (memoryBytes) into folder. Throws
// VMError with the free-space sentence when folder has less room than that,
// before anything is written.
void checkRoomForSavedMemory(const std::filesystem::path& folder, std::uint64_t memoryBytes);
// A failed save as the user hears it: a full disk with the free-space
// sentence, another failure of the file system in plain words; never the
// path of the pending file. Other failures pass unchanged.
std::exception_ptr plainSaveFailure(std::exception_ptr failure, const std::filesystem::path& folder,
                                    std::uint64_t memoryBytes);

// fsyncs pending, renames it to saved without ever replacing an existing
// file, and fsyncs the directory. Throws VMError (a saved file is already
// there) or the file system's error; pending is left for the caller then.
void publishSavedMemory(const std::filesystem::path& pending, const std::filesystem::path& saved);

}  // namespace kestrel
