/*
 * Ties a logind delay lock to the number of active machines: each machine or list change runs
 * review, which takes or releases the lock. Taking it is asynchronous, and flags hold back another
 * request while one is pending or after a refusal. When logind announces a shutdown, review is
 * suspended, SessionEnd saves the guests and the lock is then released; a cancelled shutdown
 * resumes review.
 */
#include "library/shutdown_inhibitor.h"

#include <QCoro/QCoroTask>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "library/session_end.h"
#include "library/vm_library.h"

namespace kestrel {

namespace {
const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
}  // namespace

ShutdownInhibitor::ShutdownInhibitor(std::function<QDBusConnection()> bus, VMLibrary& library, SessionEnd& end,
                                     QObject* parent)
    : QObject(parent), connect_(std::move(bus)), library_(&library), end_(end) {
    // Whether any machine is active changes only with a machine's state or the list.
    connect(&library, &VMLibrary::machineChanged, this, &ShutdownInhibitor::review);
    connect(&library, &VMLibrary::listChanged, this, &ShutdownInhibitor::review);
    review();
}

ShutdownInhibitor::~ShutdownInhibitor() = default;

void ShutdownInhibitor::review() {
    // During a shutdown saveThenRelease owns the release; otherwise the last machine coming to
    // rest would drop the lock before saveAll has settled.
    if (!library_ || shuttingDown_) return;
    const bool active = library_->activeCount() > 0;
    if (!active) unavailable_ = false;
    if (active && !lock_) take();
    if (!active && lock_) release();
}

void ShutdownInhibitor::take() {
    if (!bus_) {
        bus_ = connect_();
        if (bus_->isConnected())
            bus_->connect(service, path, manager, QStringLiteral("PrepareForShutdown"), this,
                          SLOT(prepareForShutdown(bool)));
    }
    if (!bus_->isConnected() || asking_ || unavailable_) return;
    // Until the reply comes lock_ is still empty, so without this flag every further machine
    // change would send another request.
    asking_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, manager, QStringLiteral("Inhibit"));
    call << QString::fromUtf8(what) << QString::fromUtf8(who) << QString::fromUtf8(why) << QString::fromUtf8(mode);
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        asking_ = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError() || !reply.value().isValid()) {
            unavailable_ = true;
            return;
        }
        // The stored copy keeps the descriptor open after the watcher and its reply are gone.
        lock_ = reply.value();
        emit holdingChanged(true);
        // Machines may have rested while logind answered.
        review();
    });
}

void ShutdownInhibitor::release() {
    if (!lock_) return;
    lock_.reset();  // closing the descriptor lets logind go on
    emit holdingChanged(false);
}

void ShutdownInhibitor::prepareForShutdown(bool starting) {
    if (!starting) {
        // The shutdown was called off: hold the lock again while machines run.
        shuttingDown_ = false;
        review();
        return;
    }
    // A repeated announcement must not start a second save and release.
    if (shuttingDown_) return;
    shuttingDown_ = true;
    saveThenRelease();
}

QCoro::Task<> ShutdownInhibitor::saveThenRelease() {
    // This object may be destroyed while the save is awaited; the guarded pointer is checked
    // before any member is touched again.
    QPointer self(this);
    co_await end_.saveAll();
    if (!self) co_return;
    release();
}

}  // namespace kestrel
