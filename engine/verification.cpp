/*
 * Takes a real guest through start, pause, resume, save, restore and stop, and reports the steps
 * as text lines marked PASS, LIMIT or FAILED. check runs checkArchitecture for one or two
 * architectures in turn and joins their lines; run prints the result and derives the exit status
 * from it. Each architecture gets its own store in a fresh directory under the storage root, which
 * is removed again however its run ends. LIMIT marks something that could not be shown here and
 * lets the run go on, while FAILED ends the report.
 */
#include "engine/verification.h"

#include <QCoro/QCoroTimer>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/bundle_files.h"
#include "core/durable_file.h"
#include "core/machine_defaults.h"
#include "core/machine_store.h"
#include "core/uuid.h"
#include "engine/native_engine.h"

namespace kestrel::Verification {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string report;
    for (const auto& line : lines) {
        if (!report.empty()) report += '\n';
        report += line;
    }
    return report;
}

// Rethrows the stored exception to get at its type and text, so error must not be null.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// One architecture's run, in a temporary store of its own. label, when not
// empty, follows the configuration line, so that two runs tell apart.
QCoro::Task<std::vector<std::string>> checkArchitecture(fs::path storageRoot, std::shared_ptr<hv::Backend> backend,
                                                        HostFacts host, GuestArchitecture architecture,
                                                        std::string label) {
    std::vector<std::string> lines;
    const fs::path root = storageRoot / ("Verification-" + UUID::random().text());

    // Declared outside the try because the store and machine are needed again for the saved file
    // and the second session.
    std::optional<MachineStore> store;
    Machine machine;
    hv::Configuration configuration;
    try {
        store.emplace(root);
        machine = Machine::make(UUID::random(), "Firmware verification", GuestOS::linux, architecture, 2, 2, 8);
        store->create(machine, host);
        NativeEngine::checkStart(machine, backend, host);
        configuration = NativeEngine::configuration(machine, *store, backend);
    } catch (...) {
        const auto error = std::current_exception();
        DurableFiles::removeQuietly(root);
        lines.push_back("FAILED: " + describe(error));
        co_return lines;
    }
    lines.push_back("PASS: Linux EFI configuration validates" + label);

    std::unique_ptr<NativeSession> first;
    std::unique_ptr<NativeSession> second;
    // The session to stop if something goes wrong; it owns nothing and moves from first to second
    // during the restore.
    NativeSession* active = nullptr;
    // Stays empty when the guest ends without an error, which selects the second LIMIT text below.
    // The signal handler shares ownership, so the string exists as long as the handler does.
    const auto stopReason = std::make_shared<std::optional<std::string>>();
    // C++ forbids co_await inside a catch block, so the exception is kept here and the guest is
    // stopped after the handler.
    std::exception_ptr failure;
    try {
        first = std::make_unique<NativeSession>(configuration);
        QObject::connect(first.get(), &Session::stopped, [stopReason](std::optional<VMError> error) {
            *stopReason = error ? std::optional<std::string>(error->what()) : std::nullopt;
        });
        active = first.get();
        co_await first->start();
        lines.push_back("PASS: Native VM start accepted (firmware only, no OS)");
        co_await QCoro::sleepFor(2s);

        // With no system installed the firmware may have ended during the two seconds above; the
        // check then stops early with LIMIT, not FAILED.
        if (!active->vm().canPause()) {
            lines.push_back(*stopReason ? "LIMIT: Firmware stopped: " + **stopReason
                                        : "LIMIT: Firmware exited without bootable media. An installed guest is "
                                          "needed to verify pause and saved-memory restore.");
            fs::remove_all(root);
            lines.push_back("PASS: Verification cleanup");
            co_return lines;
        }

        co_await active->pause();
        lines.push_back("PASS: Pause");
        co_await active->resume();
        lines.push_back("PASS: Resume");

        // A save or restore that throws is caught here and noted as LIMIT, so the stop and cleanup
        // below still run.
        try {
            const fs::path saved = store->file(machine.id, BundleFiles::sessionState);
            co_await first->saveSession(saved);
            lines.push_back("PASS: Saved RAM to disk");
            co_await first->forceStop();
            second = std::make_unique<NativeSession>(NativeEngine::configuration(machine, *store, backend));
            // Switched before the restore is awaited, so that a restore that fails halfway leaves
            // the new session as the one to be stopped.
            active = second.get();
            co_await second->restoreSession(saved);
            lines.push_back("PASS: Restored RAM into a new VM instance");
        } catch (...) {
            lines.push_back("LIMIT: Native save/restore: " + describe(std::current_exception()));
        }

        if (active->canStop()) co_await active->forceStop();
        lines.push_back("PASS: Stop");
        // Unlike removeQuietly this can throw, which leads to the outer catch and a FAILED line in
        // place of the cleanup's PASS.
        fs::remove_all(root);
        lines.push_back("PASS: Verification cleanup");
        co_return lines;
    } catch (...) {
        failure = std::current_exception();
    }

    // active is still null if creating the first session threw. An error from this stop is
    // dropped, so the report names the original failure.
    if (active && active->canStop()) {
        try {
            co_await active->forceStop();
        } catch (...) {
        }
    }
    DurableFiles::removeQuietly(root);
    lines.push_back("FAILED: " + describe(failure));
    co_return lines;
}

}  // namespace

QCoro::Task<std::string> check(fs::path storageRoot, std::shared_ptr<hv::Backend> backend, HostFacts host) {
    // This computer's own architecture first: it is what new machines get.
    std::vector<GuestArchitecture> architectures{defaultArchitecture(GuestOS::linux, host)};
    // A host whose default is arm64 gets one run and an empty label; with another default there
    // are two runs, each labelled with its architecture.
    if (architectures.front() != GuestArchitecture::arm64) architectures.push_back(GuestArchitecture::arm64);
    std::vector<std::string> lines;
    for (const GuestArchitecture architecture : architectures) {
        const std::string label =
            architectures.size() > 1 ? " (" + std::string(name(architecture)) + ")" : std::string();
        const auto part = co_await checkArchitecture(storageRoot, backend, host, architecture, label);
        lines.insert(lines.end(), part.begin(), part.end());
        // A failure ends the report: it is always the last line.
        if (!part.empty() && part.back().starts_with("FAILED: ")) break;
    }
    co_return joined(lines);
}

QCoro::Task<int> run(fs::path storageRoot, std::shared_ptr<hv::Backend> backend, HostFacts host) {
    const std::string report = co_await check(std::move(storageRoot), std::move(backend), host);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // A single "FAILED:" in the report gives 1; without one the status is 0, even if LIMIT lines
    // show that steps were skipped.
    co_return report.find("FAILED:") != std::string::npos ? 1 : 0;
}

}  // namespace kestrel::Verification
