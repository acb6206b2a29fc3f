#pragma once
// Small ISO 9660 images for tests, written with libarchive's ISO 9660 writer:
// each named file holds a few bytes, so that the file tree is what a test
// needs (for example the removable-media boot loader of one architecture).
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::testing {

// Writes an image at path holding the files (paths inside the image, such as
// "EFI/BOOT/BOOTX64.EFI") under the volume id given (libarchive's own when
// empty) and publisher (as Windows media name Microsoft); throws
// std::runtime_error when it cannot.
void writeISO(const std::filesystem::path& path, const std::vector<std::string>& files,
              const std::string& volumeID = {}, const std::string& publisher = {});

}  // namespace kestrel::testing
