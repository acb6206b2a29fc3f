/*
 * Shares one record of lock, fraction and observers between an installer and the observations it
 * hands out. The installer holds the record strongly and observations hold it weakly, so
 * cancelling after the installer is gone only resets the observation. A report stores the
 * fraction, then calls the observers in order of their ids.
 */
#include "engine/hv/installer.h"

namespace kestrel::hv {

ProgressObservation::ProgressObservation(ProgressObservation&& other) noexcept
    : shared_(std::move(other.shared_)), id_(other.id_) {
    other.id_ = 0;
}

ProgressObservation& ProgressObservation::operator=(ProgressObservation&& other) noexcept {
    if (this != &other) {
        // The old observer has to leave the map before its id is overwritten, or nothing could
        // remove it any more.
        cancel();
        shared_ = std::move(other.shared_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void ProgressObservation::cancel() {
    if (const auto shared = shared_.lock()) {
        std::lock_guard guard(shared->lock);
        shared->observers.erase(id_);
    }
    shared_.reset();
    id_ = 0;
}

MacOSInstaller::MacOSInstaller() : shared_(std::make_shared<ProgressObservation::Shared>()) {}

double MacOSInstaller::fractionCompleted() const {
    std::lock_guard guard(shared_->lock);
    return shared_->fraction;
}

ProgressObservation MacOSInstaller::observeProgress(std::function<void(double)> observer) {
    std::lock_guard guard(shared_->lock);
    // Ids start at 1, so the 0 of an empty observation matches no entry.
    const int id = shared_->nextID++;
    shared_->observers.emplace(id, std::move(observer));
    return ProgressObservation(shared_, id);
}

void MacOSInstaller::reportProgress(double fraction) {
    // Observers are called under the lock so that a cancelled observation is
    // never called afterwards; they only hand the value on.
    std::lock_guard guard(shared_->lock);
    shared_->fraction = fraction;
    // The mutex is not recursive: an observer must not cancel an observation of this installer or
    // read fractionCompleted() from here.
    for (const auto& [id, observer] : shared_->observers) observer(fraction);
}

}  // namespace kestrel::hv
