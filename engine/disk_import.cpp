/*
 * Runs qemu-img as a child process to examine a disk image and to convert it to raw, then reads
 * partition tables directly to tell how a raw disk boots. The facts from inspect feed convert,
 * which passes the format found there on as the source format. An unacceptable image or a failed
 * run ends in a VMError, whereas firmware answers unknown when it cannot tell.
 */
#include "engine/disk_import.h"

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/vm_error.h"

namespace kestrel::DiskImport {

namespace fs = std::filesystem;

namespace {

// Bounds the start of either qemu-img run and the length of an info run; the conversion itself has
// no time limit.
constexpr int infoTimeoutMs = 30'000;
// The longest wait for output before the cancel flag is looked at again.
constexpr int pollMs = 200;

[[noreturn]] void refuse(const std::string& sentence) { throw VMError(sentence, VMError::Kind::invalid); }

std::string unreadable(const fs::path& image) {
    return "Kestrel cannot read " + image.filename().string() +
           " as a disk image: it may be damaged or of a kind Kestrel does not know. Use a qcow2, VMDK, VDI, VHDX or "
           "raw image.";
}

QStringList words(std::initializer_list<std::string> list) {
    QStringList result;
    for (const auto& word : list) result << QString::fromStdString(word);
    return result;
}

}  // namespace

fs::path qemuImg(const fs::path& qemuSystem) {
    const fs::path beside = qemuSystem.parent_path() / "qemu-img";
    std::error_code missing;
    // The error_code overload makes a failed lookup count as absent, so the fixed path is used
    // instead of an exception leaving here.
    if (!qemuSystem.empty() && fs::exists(beside, missing)) return beside;
    return "/usr/bin/qemu-img";
}

ImageFacts inspect(const fs::path& qemuImg, const fs::path& image) {
    std::error_code error;
    if (!fs::is_regular_file(image, error))
        refuse("There is no disk image file at " + image.string() + ". Choose the image file itself.");
    QProcess info;
    info.setProcessChannelMode(QProcess::SeparateChannels);
    // -U: an image another program has open is read, never locked against it.
    info.start(QString::fromStdString(qemuImg.string()), words({"info", "-U", "--output=json", image.string()}));
    if (!info.waitForStarted(infoTimeoutMs))
        throw VMError("qemu-img could not be started (" + qemuImg.string() + "). Install qemu-utils, then try again.",
                      VMError::Kind::io);
    if (!info.waitForFinished(infoTimeoutMs)) {
        info.kill();
        info.waitForFinished(1000);
        refuse(unreadable(image));
    }
    if (info.exitStatus() != QProcess::NormalExit || info.exitCode() != 0) refuse(unreadable(image));
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so is refused by the next check.
    const auto facts = nlohmann::json::parse(info.readAllStandardOutput().toStdString(), nullptr, false);
    if (!facts.is_object() || !facts.contains("format") || !facts.contains("virtual-size")) refuse(unreadable(image));
    if (facts.contains("backing-filename"))
        refuse(image.filename().string() +
               " holds only the changes to another image. Choose a complete image (qemu-img convert makes one).");
    ImageFacts result;
    result.format = facts["format"].get<std::string>();
    result.virtualSize = facts["virtual-size"].get<std::uint64_t>();
    // A format outside this list is refused even if qemu-img can open it. Raw is its answer for
    // content it does not recognise, hence the size test below: a file of 5,000 bytes falls short
    // of 1,048,576 and is refused.
    static const std::array<const char*, 7> known{"qcow2", "vmdk", "vdi", "vhdx", "vpc", "raw", "qcow"};
    if (std::find(known.begin(), known.end(), result.format) == known.end()) refuse(unreadable(image));
    // Any file reads as raw: a disk is at least a sector and whole sectors.
    if (result.format == "raw" && (result.virtualSize < 1024 * 1024 || result.virtualSize % 512 != 0))
        refuse(unreadable(image));
    if (facts.value("dirty-flag", false)) refuse(unreadable(image));
    return result;
}

void convert(const fs::path& qemuImg, const fs::path& image, const ImageFacts& facts, const fs::path& target,
             const std::function<void(double)>& progress, const std::atomic<bool>& cancelled) {
    QProcess conversion;
    conversion.setProcessChannelMode(QProcess::SeparateChannels);
    // -n is not given: qemu-img makes the target, sparse (it skips zeroes).
    conversion.start(QString::fromStdString(qemuImg.string()),
                     words({"convert", "-p", "-U", "-f", facts.format, "-O", "raw", image.string(), target.string()}));
    if (!conversion.waitForStarted(infoTimeoutMs))
        throw VMError("qemu-img could not be started (" + qemuImg.string() + "). Install qemu-utils, then try again.",
                      VMError::Kind::io);
    // With -p, qemu-img prints records such as (37.50/100%); the group takes 37.50 and progress
    // receives 0.375.
    static const std::regex percent(R"(\((\d+(?:\.\d+)?)/100%\))");
    std::string pending;
    bool stopped = false;
    while (conversion.state() != QProcess::NotRunning) {
        if (cancelled.load()) {
            conversion.kill();
            conversion.waitForFinished(5000);
            stopped = true;
            break;
        }
        conversion.waitForReadyRead(pollMs);
        pending += conversion.readAllStandardOutput().toStdString();
        std::string last;
        for (auto it = std::sregex_iterator(pending.begin(), pending.end(), percent); it != std::sregex_iterator();
             ++it)
            last = (*it)[1];
        if (!last.empty() && progress) progress(std::stod(last) / 100.0);
        // The tail is kept because a record may be split between two reads, and 64 characters hold
        // more than one whole record.
        if (pending.size() > 4096) pending.erase(0, pending.size() - 64);
    }
    const bool failed = stopped || conversion.exitStatus() != QProcess::NormalExit || conversion.exitCode() != 0;
    if (!failed) {
        if (progress) progress(1.0);
        return;
    }
    std::error_code ignored;
    // A cancelled or failed run can leave a partial target. An error from the removal is dropped
    // so that the user hears the real reason.
    fs::remove(target, ignored);
    if (stopped) throw VMError("The import was cancelled. Nothing was created.", VMError::Kind::failed);
    refuse(unreadable(image));
}

Firmware firmware(const fs::path& rawDisk) {
    std::ifstream disk(rawDisk, std::ios::binary);
    if (!disk) return Firmware::unknown;
    // A short read gives an empty string, never a partial one. It also leaves the stream in a
    // failed state, which clear() resets so that the next read can work.
    const auto readAt = [&](std::uint64_t offset, std::size_t size) {
        std::string bytes(size, '\0');
        disk.clear();
        disk.seekg(static_cast<std::streamoff>(offset));
        disk.read(bytes.data(), static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(disk.gcount()) != size) bytes.clear();
        return bytes;
    };
    // The cast to unsigned char prevents sign extension: the bytes 0x80 0x01 read with width 2
    // give 128 + 256 = 384.
    const auto little = [](const std::string& bytes, std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return value;
    };
    // The EFI system partition's type GUID as it is stored.
    static const std::string espType("\x28\x73\x2A\xC1\x1F\xF8\xD2\x11\xBA\x4B\x00\xA0\xC9\x3E\xC9\x3B", 16);
    // The GPT header fills the second logical sector, and a raw file does not record its sector
    // size, so both usual sizes are tried.
    for (const std::uint64_t sector : {512ULL, 4096ULL}) {
        const std::string header = readAt(sector, 92);
        if (header.size() != 92 || header.compare(0, 8, "EFI PART") != 0) continue;
        // The header gives a sector number: entries from sector 2 with 512-byte sectors start at
        // byte 1024, and with a size of 128 entry 1 lies at 1152.
        const std::uint64_t entries = little(header, 72, 8) * sector;
        // The count comes from the disk itself, so the cap bounds the loop whatever the header
        // holds.
        const std::uint64_t count = std::min<std::uint64_t>(little(header, 80, 4), 256);
        const std::uint64_t size = little(header, 84, 4);
        if (size < 128 || size > 4096) return Firmware::unknown;
        for (std::uint64_t index = 0; index < count; ++index) {
            const std::string entry = readAt(entries + index * size, 16);
            if (entry == espType) return Firmware::uefi;
        }
        // A GPT disk also carries a protective MBR, so going on to the MBR test would report BIOS
        // for it.
        return Firmware::unknown;
    }
    const std::string mbr = readAt(0, 512);
    if (mbr.size() != 512 || static_cast<unsigned char>(mbr[510]) != 0x55 ||
        static_cast<unsigned char>(mbr[511]) != 0xAA)
        return Firmware::unknown;
    // The type is the byte at offset 4 of each 16-byte entry, and the table starts at 446: for
    // entry 2 that is 446 + 32 + 4 = 482.
    for (int partition = 0; partition < 4; ++partition)
        if (static_cast<unsigned char>(mbr[446 + partition * 16 + 4]) == 0xEF) return Firmware::uefi;
    return Firmware::bios;
}

}  // namespace kestrel::DiskImport
