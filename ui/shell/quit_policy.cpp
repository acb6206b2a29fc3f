/*
 * Decides whether the window may close, and otherwise shows one alert that can save the running
 * machines first. shouldTerminate() never waits for the user: it opens the alert and answers false
 * straight away. The save button starts a coroutine that closes the window once nothing is left
 * running. Library, session end and alert are held in QPointers, so each reads as null once its
 * object is gone.
 */
#include "ui/shell/quit_policy.h"

#include <QCoro/QCoroTask>
#include <QMessageBox>
#include <QPushButton>

#include "library/session_end.h"
#include "library/vm_library.h"
#include "ui/sheets/error_alert.h"

namespace kestrel::ui {

namespace {

// Saves what runs, then closes the window, which now may end; what could
// not be saved stays running and the window says why.
QCoro::Task<> saveAllAndQuit(QPointer<QWidget> window, QPointer<SessionEnd> end) {
    // The parameters are QPointers taken by value: the coroutine keeps its own copies, which
    // outlive the alert and the lambda that started it.
    if (!end) co_return;
    const SessionEndReport report = co_await end->saveAll(false);
    // The window may have been destroyed while the save was awaited, so it is checked again.
    if (!window) co_return;
    if (report.leftRunning.empty()) {
        window->close();
        co_return;
    }
    QStringList failures;
    for (const std::string& failure : report.failures) failures << QString::fromStdString(failure);
    if (!failures.isEmpty()) showErrorAlert(window, failures.join(QLatin1Char('\n')));
}

}  // namespace

void QuitPolicy::setLibrary(VMLibrary* library) { library_ = library; }

void QuitPolicy::setSessionEnd(SessionEnd* end) { sessionEnd_ = end; }

bool QuitPolicy::shouldTerminate(QWidget* window) {
    // A missing library counts as nothing active.
    if (!library_ || library_->activeCount() <= 0) return true;
    // A repeated request brings the open alert forward instead of stacking a second one.
    if (alert_) {
        alert_->raise();
        alert_->activateWindow();
        return false;
    }
    alert_ = new QMessageBox(window);
    alert_->setObjectName(QStringLiteral("quitAlert"));
    alert_->setWindowTitle(QStringLiteral("Kestrel VM"));
    alert_->setIcon(QMessageBox::Warning);
    alert_->setTextFormat(Qt::PlainText);
    alert_->setText(QString::fromUtf8(message));
    alert_->setInformativeText(QString::fromUtf8(information));
    alert_->addButton(QString::fromUtf8(button), QMessageBox::AcceptRole);
    if (sessionEnd_) {
        QPushButton* saveAll = alert_->addButton(QString::fromUtf8(saveAllButton), QMessageBox::ActionRole);
        saveAll->setObjectName(QStringLiteral("saveAllAndQuit"));
        // With window as the context object, the click does nothing once the window is gone. The
        // returned task is dropped, yet it runs on, because QCoro tasks start at once.
        QObject::connect(saveAll, &QPushButton::clicked, window,
                         [window = QPointer<QWidget>(window), end = sessionEnd_] { saveAllAndQuit(window, end); });
    }
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    alert_->setWindowModality(Qt::WindowModal);
    // A dismissed alert goes later; the next request gets a new one.
    QObject::connect(alert_, &QDialog::finished, alert_, [this] { alert_ = nullptr; });
    alert_->open();
    return false;
}

}  // namespace kestrel::ui
