#include "library/background.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>

namespace kestrel {

namespace {
// A plain function: GCC 12 mishandles lambdas inside coroutines that capture
// the coroutine's parameters by copy.
QFuture<std::exception_ptr> launch(std::function<void()> work) {
    return QtConcurrent::run([work = std::move(work)]() -> std::exception_ptr {
        try {
            work();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
}
}  // namespace

QCoro::Task<> inBackground(std::function<void()> work) {
    const std::exception_ptr error = co_await launch(std::move(work));
    if (error) std::rethrow_exception(error);
}

}  // namespace kestrel
