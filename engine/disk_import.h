#pragma once
// An existing disk image (qcow2, VMDK, VDI, VHDX or raw) made into a
// machine's sparse raw disk by qemu-img, which reads the source and never
// writes it. Blocking: run it off the main thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrel::DiskImport {

struct ImageFacts {
    std::string format;             // as qemu-img names it: "qcow2", "vmdk", "vpc", "vdi", "vhdx", "raw"
    std::uint64_t virtualSize = 0;  // bytes the guest sees
};

// qemu-img beside the QEMU that runs the machines, else the one on the path.
std::filesystem::path qemuImg(const std::filesystem::path& qemuSystem);

// What the image is. Throws VMError (kind invalid) with a sentence for the
// user when it is no disk image qemu-img can read, is damaged, or depends on
// another file.
ImageFacts inspect(const std::filesystem::path& qemuImg, const std::filesystem::path& image);

// Converts image into a new raw file at target, reporting the fraction done;
// cancelled is checked while it runs. Throws VMError when qemu-img fails or
// the conversion was cancelled; target is then removed.
void convert(const std::filesystem::path& qemuImg, const std::filesystem::path& image, const ImageFacts& facts,
             const std::filesystem::path& target, const std::function<void(double)>& progress,
             const std::atomic<bool>& cancelled);

// How a raw disk starts, as its partition table tells: GPT with an EFI system
// partition (or an MBR one of type 0xEF) starts with UEFI; a plain MBR with
// BIOS.
enum class Firmware { unknown, uefi, bios };
Firmware firmware(const std::filesystem::path& rawDisk);

}  // namespace kestrel::DiskImport
