// create and clone: new machines, written off the main thread.
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>

#include "core/bundle_files.h"
#include "engine/disk_import.h"
#include "library/background.h"
#include "library/lease_errors.h"
#include "library/new_machine.h"
#include "library/transitions.h"
#include "library/vm_library.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// Made outside the coroutine: GCC 12 mishandles lambdas that capture a
// coroutine's variables by copy.
std::function<void()> creationWork(MachineStore store, Machine machine, HostFacts host,
                                   MachineStore::DiskWriter writeDisk, MachineStore::BundleWriter addFiles) {
    return [store = std::move(store), machine = std::move(machine), host, writeDisk = std::move(writeDisk),
            addFiles = std::move(addFiles)] { createMachine(store, machine, host, writeDisk, addFiles); };
}

std::function<void()> scriptWork(fs::path medium, ExpressInstallation::Settings settings,
                                 std::shared_ptr<ExpressInstallation::Script> script) {
    return [medium = std::move(medium), settings = std::move(settings), script] {
        *script = ExpressInstallation::generate(medium, settings);
    };
}

void writePrivate(const fs::path& path, const std::string& text) {
    // The staged bundle is made durable as a whole when it is published.
    (void)DurableFiles::atomicWrite(path, text, 0600);
}

// The express folder of a staged bundle: what the first start boots, and
// the script itself, private to the user.
MachineStore::BundleWriter expressFiles(fs::path medium, std::shared_ptr<ExpressInstallation::Script> script) {
    return [medium = std::move(medium), script](const fs::path& bundle) {
        const fs::path folder = bundle / BundleFiles::expressFolder;
        DurableFiles::makeDirectories(folder, 0700);
        writePrivate(folder / script->fileName, script->text);
        if (script->delivery == ExpressInstallation::Delivery::initrd) {
            ExpressInstallation::prepareInitrdBoot(medium, *script, folder / BundleFiles::expressKernel,
                                                   folder / BundleFiles::expressInitrd);
            writePrivate(folder / BundleFiles::expressCommandLine, script->kernelArguments);
        } else {
            ExpressInstallation::writeAnswerDisc(*script, folder / BundleFiles::expressAnswerDisc);
        }
    };
}

// The image is read before anything is written, so that a damaged one is
// refused with nothing to remove; the machine's disk size becomes the image's.
std::function<void()> inspectionWork(fs::path qemuImg, fs::path image, std::shared_ptr<DiskImport::ImageFacts> facts) {
    return [qemuImg = std::move(qemuImg), image = std::move(image), facts] {
        *facts = DiskImport::inspect(qemuImg, image);
    };
}

std::function<void()> cloneWork(MachineStore store, Machine machine, Machine copy,
                                DurableFiles::CopyProgress progress) {
    return [store = std::move(store), machine = std::move(machine), copy = std::move(copy),
            progress = std::move(progress)] {
        try {
            store.clone(machine, copy, progress);
        } catch (...) {
            rethrowLeaseError(std::current_exception());
        }
    };
}

}  // namespace

OperationTask<> VMLibrary::create(const Machine& machine, NewMachineSource source) {
    return operation(createTask(machine, std::move(source)));
}

QCoro::Task<> VMLibrary::createTask(Machine machine, NewMachineSource source) {
    QPointer self(this);
    MachineStore::DiskWriter writeDisk;
    if (source.diskImage) {
        const fs::path qemuImg =
            DiskImport::qemuImg(source.qemuSystem.empty() ? fs::path(tools_.intelBinary) : source.qemuSystem);
        auto facts = std::make_shared<DiskImport::ImageFacts>();
        co_await inBackground(inspectionWork(qemuImg, *source.diskImage, facts));
        // Whole GiB, at least the image, so that the guest sees all it had; a
        // disk smaller than a new machine's least grows to it (sparse, so
        // at no cost), as cloud images expect.
        const auto imageGiB = static_cast<std::int64_t>((facts->virtualSize + (1ULL << 30) - 1) >> 30);
        machine.diskGiB = std::max(imageGiB, diskBounds(machine.os).minimum);
        // The progress reaches the caller on the main thread, while it waits.
        const auto report = [self, progress = source.progress](double fraction) {
            if (!progress || !self) return;
            QMetaObject::invokeMethod(
                self.data(),
                [self, progress, fraction] {
                    if (self) progress(fraction);
                },
                Qt::QueuedConnection);
        };
        const auto capacity = static_cast<std::uintmax_t>(machine.diskGiB) << 30;
        writeDisk = [qemuImg, image = *source.diskImage, facts, report, cancelled = source.cancelled, capacity,
                     legacy = machine.architecture == GuestArchitecture::x86](const fs::path& disk) {
            DiskImport::convert(qemuImg, image, *facts, disk, report, *cancelled);
            // Every machine but the legacy 32-bit profile (which has BIOS)
            // starts with UEFI: a system that only BIOS starts would not boot.
            if (!legacy && DiskImport::firmware(disk) == DiskImport::Firmware::bios)
                throw VMError(
                    "This disk's system starts only with BIOS, and Kestrel machines start with UEFI, so it would not "
                    "boot. Choose a disk with an EFI system partition. Nothing was created.",
                    VMError::Kind::unsupported);
            if (fs::file_size(disk) < capacity) fs::resize_file(disk, capacity);
            fs::permissions(disk, fs::perms::owner_read | fs::perms::owner_write);
        };
    }
    MachineStore::BundleWriter addFiles;
    if (source.express) {
        if (!machine.installerPath)
            throw VMError("An express installation needs its installation medium.", VMError::Kind::invalid);
        auto script = std::make_shared<ExpressInstallation::Script>();
        co_await inBackground(scriptWork(*machine.installerPath, std::move(*source.express), script));
        source.express.reset();
        addFiles = expressFiles(*machine.installerPath, script);
    }
    co_await inBackground(creationWork(store_, machine, host_, std::move(writeDisk), std::move(addFiles)));
    if (self) refresh();
}

OperationTask<Machine> VMLibrary::clone(const Machine& machine, std::string name) {
    return operation(cloneTask(machine, std::move(name)));
}

QCoro::Task<Machine> VMLibrary::cloneTask(Machine machine, std::string name) {
    if (!admit(MachineOperation::clone, machine.name, restingState(machine.id))) co_return Machine{};
    Machine copy = machine;
    copy.id = UUID::random();
    copy.name = std::move(name);
    copy.createdAt = Date::now();
    copy.lastOpened.reset();
    copy.validate(host_.activeCPUs, host_.physicalMemory);
    setState(machine.id, RunState::busy);
    QPointer self(this);
    std::exception_ptr failure;
    try {
        co_await inBackground(cloneWork(store_, machine, copy, copyProgress(machine.id, 0, 1)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        setState(machine.id, RunState::stopped);
        if (!failure) refresh();
    }
    if (failure) std::rethrow_exception(failure);
    co_return copy;
}

}  // namespace kestrel
