#pragma once
// Shared set-up of the native engine tests: a store in a temporary folder,
// the scripted hv backend that the tests hand to the engine, bundles made
// without host checks.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/durable_file.h"
#include "core/host_facts.h"
#include "core/machine_store.h"
#include "core/vm_error.h"
#include "engine/hv/backend.h"
#include "tests/core/temporary_directory.h"
#include "tests/fakes/await_task.h"
#include "tests/fakes/hv_test_backend.h"

namespace kestrel::testing {

inline constexpr std::uint64_t GiB = 1ULL << 30;

// A host on which every machine of the tests is valid.
inline HostFacts roomyHost() { return HostFacts{8, 64 * GiB, GuestArchitecture::arm64, false}; }

// The description of what the call throws; empty when it does not throw.
template <typename Call>
std::string errorOf(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// The kind of the VMError the call throws; none when it throws nothing or
// another error.
template <typename Call>
std::optional<VMError::Kind> kindOf(Call&& call) {
    try {
        call();
    } catch (const VMError& error) {
        return error.kind();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

class NativeFixture : public ::testing::Test {
public:  // reached from the lambdas of case tables
    TemporaryDirectory directory;
    MachineStore store{directory.path() / "Virtual Machines"};
    std::shared_ptr<hv::testing::TestBackend> backend = std::make_shared<hv::testing::TestBackend>();

    static Machine linuxMachine() {
        return Machine::make(UUID::random(), "Ubuntu", GuestOS::linux, GuestArchitecture::arm64, 2, 2, 16);
    }
    static Machine macMachine() {
        return Machine::make(UUID::random(), "Sonoma", GuestOS::macOS, GuestArchitecture::arm64, 2, 4, 64);
    }

    // The bundle with its manifest and a sparse disk; no host checks, so the
    // tests run on small CI hosts too.
    void makeBundle(const Machine& machine) {
        std::filesystem::create_directories(store.bundle(machine.id));
        store.save(machine);
        std::ofstream(store.file(machine.id, "Disk.img")).close();
        std::filesystem::resize_file(store.file(machine.id, "Disk.img"), machine.diskGiB * GiB);
    }

    std::filesystem::path file(const Machine& machine, const std::string& name) const {
        return store.file(machine.id, name);
    }

    // A plain file for use as installer image or other input.
    std::filesystem::path makeFile(const std::string& name, const std::string& bytes = "image") {
        const auto path = directory.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

}  // namespace kestrel::testing
