#pragma once
// Installation of macOS into a virtual machine from a restore image, with a
// completed fraction that observers may follow from any thread.
#include <QCoro/QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kestrel::hv {

// Ends its observation when destroyed; outliving the installer is harmless.
class ProgressObservation {
public:
    ProgressObservation() = default;
    ~ProgressObservation() { cancel(); }
    ProgressObservation(ProgressObservation&& other) noexcept;
    ProgressObservation& operator=(ProgressObservation&& other) noexcept;
    ProgressObservation(const ProgressObservation&) = delete;
    ProgressObservation& operator=(const ProgressObservation&) = delete;

    void cancel();

private:
    friend class MacOSInstaller;
    struct Shared;
    ProgressObservation(std::weak_ptr<Shared> shared, int id) : shared_(std::move(shared)), id_(id) {}

    std::weak_ptr<Shared> shared_;
    int id_ = 0;
};

class MacOSInstaller {
public:
    MacOSInstaller();
    virtual ~MacOSInstaller() = default;
    MacOSInstaller(const MacOSInstaller&) = delete;
    MacOSInstaller& operator=(const MacOSInstaller&) = delete;

    virtual QCoro::Task<> install() = 0;

    double fractionCompleted() const;
    // The observer is called for every new fraction, on whichever thread the
    // backend reports it.
    [[nodiscard]] ProgressObservation observeProgress(std::function<void(double)> observer);

protected:
    // Safe from any thread.
    void reportProgress(double fraction);

private:
    std::shared_ptr<ProgressObservation::Shared> shared_;
};

struct ProgressObservation::Shared {
    std::mutex lock;
    double fraction = 0;
    int nextID = 1;
    std::map<int, std::function<void(double)>> observers;
};

}  // namespace kestrel::hv
