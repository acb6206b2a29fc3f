#include "ui/quit_policy.h"

#include <QMessageBox>

#include "library/vm_library.h"

namespace kestrel::ui {

void QuitPolicy::setLibrary(VMLibrary* library) { library_ = library; }

bool QuitPolicy::shouldTerminate(QWidget* window) {
    if (!library_ || library_->activeCount() <= 0) return true;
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
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    alert_->setWindowModality(Qt::WindowModal);
    // A dismissed alert goes later; the next request gets a new one.
    QObject::connect(alert_, &QDialog::finished, alert_, [this] { alert_ = nullptr; });
    alert_->open();
    return false;
}

}  // namespace kestrel::ui
