#pragma once
// Moving files to the user's Trash (the freedesktop Trash, through Qt). A
// Trash that cannot take an item is an error: nothing is ever deleted in its
// place.
#include <filesystem>
#include <vector>

namespace kestrel::Trash {

// Moves each item in order; blocking, for a background thread. Throws VMError
// naming the first item that could not be moved (the items before it stay in
// the Trash).
void moveToTrash(const std::vector<std::filesystem::path>& items);

}  // namespace kestrel::Trash
