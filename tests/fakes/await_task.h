#pragma once
// Waiting in a test for a coroutine that may throw: the event loop runs until
// the task ends, then its result is returned or its error rethrown.
#include <QCoro/QCoroTask>
#include <exception>
#include <optional>

namespace kestrel::testing {

namespace detail {
inline QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr* failure) {
    try {
        co_await task;
    } catch (...) {
        *failure = std::current_exception();
    }
}
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* failure) {
    try {
        result->emplace(co_await task);
    } catch (...) {
        *failure = std::current_exception();
    }
}
}  // namespace detail

// Runs the event loop until the task ends and rethrows its error. (QCoro's
// waitFor never returns for a task that throws.)
inline void await(QCoro::Task<> task) {
    std::exception_ptr failure;
    QCoro::waitFor(detail::capture(std::move(task), &failure));
    if (failure) std::rethrow_exception(failure);
}

template <typename T>
T await(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    QCoro::waitFor(detail::capture(std::move(task), &result, &failure));
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace kestrel::testing
