#pragma once
// A controller operation as its caller holds it: a task that completes when
// the operation's outcome is known and throws its refusal or failure. The
// caller that awaits it shows the failure (the command line prints it, the
// window shows its alert). A caller that lets it go unawaited leaves the
// failure to the controller, which publishes it, so that no failure goes
// unseen.
#include <QCoro/QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace kestrel {

namespace detail {

// Who is to hear an operation's failure: its awaiter, or nobody (then
// unclaimed gets it).
struct OperationClaim {
    bool awaited = false;
    bool abandoned = false;
    bool done = false;
    std::exception_ptr failure;
    std::function<void(std::exception_ptr)> unclaimed;

    void settle(std::exception_ptr outcome) {
        done = true;
        if (abandoned) {
            if (outcome) unclaimed(outcome);
        } else {
            failure = std::move(outcome);
        }
    }
};

template <typename T>
QCoro::Task<T> settling(QCoro::Task<T> body, std::shared_ptr<OperationClaim> claim) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await body;
        } catch (...) {
            failure = std::current_exception();
        }
        claim->settle(failure);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await body);
        } catch (...) {
            failure = std::current_exception();
        }
        claim->settle(failure);
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

}  // namespace detail

template <typename T = void>
class OperationTask {
public:
    // body has started; unclaimed receives its failure if nobody awaits it.
    OperationTask(QCoro::Task<T> body, std::function<void(std::exception_ptr)> unclaimed)
        : claim_(std::make_shared<detail::OperationClaim>()) {
        claim_->unclaimed = std::move(unclaimed);
        task_ = detail::settling(std::move(body), claim_);
    }
    OperationTask(OperationTask&& other) noexcept
        : task_(std::move(other.task_)), claim_(std::exchange(other.claim_, nullptr)) {}
    OperationTask& operator=(OperationTask&&) = delete;
    OperationTask(const OperationTask&) = delete;
    OperationTask& operator=(const OperationTask&) = delete;

    ~OperationTask() {
        if (!claim_ || claim_->awaited) return;
        if (!claim_->done) {
            claim_->abandoned = true;
        } else if (claim_->failure) {
            claim_->unclaimed(std::exchange(claim_->failure, nullptr));
        }
    }

    auto operator co_await() {
        claim_->awaited = true;
        return task_.operator co_await();
    }

    // For code that awaits QCoro tasks (tests, QCoro::connect).
    operator QCoro::Task<T>() && {
        claim_->awaited = true;
        return std::move(task_);
    }

private:
    QCoro::Task<T> task_;
    std::shared_ptr<detail::OperationClaim> claim_;
};

}  // namespace kestrel
