#pragma once
// The window's error alert, titled "Kestrel VM" with one "OK" button: what
// went wrong with an operation the user started there, or a failure the
// library published because nobody waited for it. One alert per window; a
// second error while it is open takes its place in the same alert.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/vm_error.h"
#include "library/operation_task.h"

class QMessageBox;

namespace kestrel {
struct RunOutcome;
}

namespace kestrel::ui {

// Opens the alert over near's window, or shows text in the one open there.
QMessageBox* showErrorAlert(QWidget* near, const QString& text);

// Awaits an operation started from near and shows its failure (or a run's
// warning) in the alert, if near is still there by then.
QCoro::Task<> alertOnFailure(QWidget* near, OperationTask<RunOutcome> operation);
template <typename T>
QCoro::Task<> alertOnFailure(QWidget* near, OperationTask<T> operation) {
    QPointer<QWidget> guard(near);
    std::exception_ptr failure;
    try {
        co_await operation;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && guard) showErrorAlert(guard, QString::fromStdString(describe(failure)));
}

}  // namespace kestrel::ui
