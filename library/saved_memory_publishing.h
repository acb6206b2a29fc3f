#pragma once
// Publishing a saved memory file. The engine writes the guest's memory to
// Session.pending; only a complete, durable file may become Session.state,
// because the next run resumes from it without asking.
#include <filesystem>

namespace kestrel {

// fsyncs pending, renames it to saved without ever replacing an existing
// file, and fsyncs the directory. Throws VMError (a saved file is already
// there) or the file system's error; pending is left for the caller then.
void publishSavedMemory(const std::filesystem::path& pending, const std::filesystem::path& saved);

}  // namespace kestrel
