/*
 * Turns a library's change notifications into a single resumption of a waiting coroutine. The
 * check runs once on construction, and an outcome found there needs no wait. Otherwise changes run
 * it again until it gives an outcome, or the library's destruction supplies one, and the coroutine
 * goes on from the event loop.
 */
#include "library/library_watch.h"

#include <QMetaObject>

#include "library/vm_library.h"

namespace kestrel::cli {

struct Settlement::Watch {
    std::function<std::optional<Outcome>()> check;
    std::optional<Outcome> outcome;
    bool waiting = false;
    std::coroutine_handle<> handle;
    QObject guard;  // connections and the queued resumption end with it

    void decide(Outcome decided) {
        outcome = decided;
        // Resumed from the event loop: the step that announced the change
        // runs to its end first.
        QMetaObject::invokeMethod(
            &guard,
            [this] {
                waiting = false;
                // Empty when nothing awaits yet; a later await then finds waiting cleared and
                // passes straight through.
                if (handle) std::exchange(handle, {}).resume();
            },
            Qt::QueuedConnection);
    }
};

Settlement::Settlement(VMLibrary& library, std::function<std::optional<Outcome>()> check)
    : watch_(std::make_shared<Watch>()) {
    Watch& watch = *watch_;
    watch.check = std::move(check);
    watch.outcome = watch.check();
    if (watch.outcome) return;
    watch.waiting = true;
    QObject::connect(&library, &VMLibrary::changed, &watch.guard, [&watch] {
        if (watch.outcome) return;
        if (const auto outcome = watch.check()) watch.decide(*outcome);
    });
    QObject::connect(&library, &QObject::destroyed, &watch.guard, [&watch] {
        if (!watch.outcome) watch.decide(Outcome::libraryGone);
    });
}

// Between a decision and its queued call the outcome is set but waiting still holds: a coroutine
// that awaits then must suspend, and the queued call resumes it.
bool Settlement::await_ready() const noexcept { return watch_->outcome && !watch_->waiting; }

void Settlement::await_suspend(std::coroutine_handle<> handle) { watch_->handle = handle; }

Outcome Settlement::await_resume() const { return *watch_->outcome; }

}  // namespace kestrel::cli
