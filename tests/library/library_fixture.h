#pragma once
// A controller on a store in a temporary folder, with the scripted hv backend
// for native machines, the fake QEMU and swtpm for Windows machines, a host on
// which every test machine is valid, and a console presenter that records
// what it is asked to show.
#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/bundle_files.h"
#include "core/host_facts.h"
#include "core/machine_lease.h"
#include "core/settings_store.h"
#include "library/console_presenter.h"
#include "library/vm_library.h"
#include "tests/core/temporary_directory.h"
#include "tests/fakes/await_task.h"
#include "tests/fakes/hv_test_backend.h"

namespace kestrel::testing {

inline constexpr std::uint64_t GiB = 1ULL << 30;

// Waits for a controller operation and gives its result or throws its error.
template <typename T>
T await(OperationTask<T>&& operation) {
    return await(QCoro::Task<T>(std::move(operation)));
}

// Keeps the presenter's contract: open raises a console already open, close
// closes only what is open.
class RecordingPresenter : public ConsolePresenter {
public:
    void open(const Machine& machine, Session&) override {
        if (!open_.insert(machine.id).second) return bringToFront(machine.id);
        journal.push_back("open " + machine.name);
    }
    void bringToFront(const UUID& id) override {
        (void)id;
        journal.push_back("front");
    }
    void close(const UUID& id) override {
        if (open_.erase(id)) journal.push_back("close");
    }
    bool isOpen(const UUID& id) const { return open_.contains(id); }
    std::vector<std::string> journal;

private:
    std::set<UUID> open_;
};

class LibraryFixture : public ::testing::Test {
public:
    TemporaryDirectory directory;
    std::filesystem::path root = directory.path() / "Virtual Machines";
    InMemorySettings settings;
    std::shared_ptr<hv::testing::TestBackend> backend = std::make_shared<hv::testing::TestBackend>();
    HostFacts host{8, 64 * GiB, GuestArchitecture::arm64, false};
    RecordingPresenter presenter;
    std::unique_ptr<VMLibrary> library;

    void SetUp() override { open(); }

    void open() {
        library.reset();
        library = std::make_unique<VMLibrary>(root, settings, backend, host, &presenter);
    }

    // A bundle with a manifest and a small sparse disk, listed by the library.
    Machine add(Machine machine) {
        std::filesystem::create_directories(library->store().bundle(machine.id));
        library->store().save(machine);
        const auto disk = library->store().file(machine.id, BundleFiles::disk);
        std::ofstream(disk).close();
        std::filesystem::resize_file(disk, 64 << 20);
        library->reload();
        return machine;
    }
    Machine addLinux(std::string name = "Ubuntu") {
        return add(Machine::make(UUID::random(), std::move(name), GuestOS::linux, GuestArchitecture::arm64, 2, 2, 16));
    }

    std::filesystem::path file(const Machine& machine, const char* name) const {
        return library->store().file(machine.id, name);
    }
    bool exists(const Machine& machine, const char* name) const { return std::filesystem::exists(file(machine, name)); }

    // Waits (running the event loop) until the machine shows the state.
    bool reaches(const Machine& machine, RunState state, int milliseconds = 10000) {
        return QTest::qWaitFor([&] { return library->state(machine.id) == state; }, milliseconds);
    }
    // Waits until the machine has no explicit state (at rest).
    bool rests(const Machine& machine, int milliseconds = 10000) {
        return QTest::qWaitFor([&] { return !library->states().contains(machine.id); }, milliseconds);
    }

    bool leaseFree(const Machine& machine) const {
        try {
            MachineLease lease(root, machine.id);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::string error() const { return library->error().value_or(""); }
    hv::testing::TestVirtualMachine& vm(std::size_t index = 0) { return *backend->machines.at(index); }
};

}  // namespace kestrel::testing
