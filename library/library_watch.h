#pragma once
// Waiting for the outcome of a controller operation. The operations return at
// once and report through the controller's published fields; a command asks
// after every change whether its operation has come to an end, without
// polling. The question is asked inside the change notification, so it sees
// the fields of that moment; the waiting coroutine goes on afterwards, once
// the controller has finished that step (its error text is in place then).
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class VMLibrary;

namespace cli {

enum class Outcome { succeeded, failed, libraryGone };

class Settlement {
public:
    // check gives an outcome once the operation has ended, nothing before.
    Settlement(VMLibrary& library, std::function<std::optional<Outcome>()> check);

    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> handle);
    Outcome await_resume() const;

private:
    struct Watch;
    // Shared, so that the awaitable may be copied into the awaiting frame.
    std::shared_ptr<Watch> watch_;
};

// co_await settled(library, check).
inline Settlement settled(VMLibrary& library, std::function<std::optional<Outcome>()> check) {
    return Settlement(library, std::move(check));
}

}  // namespace cli
}  // namespace kestrel
