#include "ui/sheets/error_alert.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "core/vm_error.h"
#include "library/vm_library.h"

namespace kestrel::ui {

namespace {
const QString alertName = QStringLiteral("errorAlert");
}

QMessageBox* showErrorAlert(QWidget* near, const QString& text) {
    QWidget* window = near->window();
    if (auto* open = window->findChild<QMessageBox*>(alertName, Qt::FindDirectChildrenOnly);
        open && open->isVisible()) {
        open->setText(text);
        return open;
    }
    auto* alert = new QMessageBox(window);
    alert->setObjectName(alertName);
    alert->setWindowTitle(QStringLiteral("Kestrel VM"));
    // Errors quote names and paths the user chose: shown as typed, never as markup.
    alert->setTextFormat(Qt::PlainText);
    alert->setText(text);
    alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
    return alert;
}

QCoro::Task<> alertOnFailure(QWidget* near, OperationTask<RunOutcome> operation) {
    QPointer<QWidget> guard(near);
    std::optional<std::string> shown;
    std::exception_ptr failure;
    try {
        shown = (co_await operation).warning;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) shown = describe(failure);
    if (shown && guard) showErrorAlert(guard, QString::fromStdString(*shown));
}

}  // namespace kestrel::ui
