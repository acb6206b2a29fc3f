/*
 * Builds the wording of each question as plain data and turns that data into a message box. One
 * flag, destructive, drives the box's icon, the button's role and colour, and which button Return
 * presses. The box is opened without blocking, so the caller learns the outcome from the box's
 * signals and asks confirmed() then, before the box deletes itself. The object names "confirm" and
 * "cancel" tie the steps together.
 */
#include "ui/machine/machine_detail_confirmations.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace kestrel::ui {

namespace {
const QColor destructiveRed = QColor::fromRgbF(1.0f, 0.42f, 0.4f);
}

Confirmation forceStopConfirmation(const QString& machineName) {
    return {"forceStopConfirmation",
            QStringLiteral("Force stop ") + machineName + QStringLiteral("? Unsaved work inside the VM may be lost."),
            QStringLiteral("Force stop"), true};
}

Confirmation restartConfirmation(const QString& machineName) {
    return {"restartConfirmation",
            QStringLiteral("Restart ") + machineName +
                QStringLiteral(
                    "? The VM starts again at once, as with a reset button; unsaved work inside it may be lost."),
            QStringLiteral("Restart"), true};
}

Confirmation clearSessionConfirmation() {
    return {"clearSessionConfirmation",
            QStringLiteral("Clear the saved session? Open apps and unsaved RAM will be discarded. Installed software "
                           "and files on the VM disk stay intact."),
            QStringLiteral("Clear saved session"), true};
}

Confirmation deleteConfirmation() {
    return {"deleteConfirmation",
            QStringLiteral("Move this machine, its disk, saved memory, and all snapshots to the Trash?"),
            QStringLiteral("Move machine to Trash"), true};
}

// The one question here not marked destructive, as its text promises a copy of the current disk
// first. It therefore gets the question icon, and Return confirms it.
Confirmation restoreConfirmation() {
    return {"restoreConfirmation",
            QStringLiteral("Restore snapshot? A safety snapshot of the current disk will be created first."),
            QStringLiteral("Restore"), false};
}

Confirmation deleteSnapshotConfirmation(const QString& snapshotName) {
    return {"deleteSnapshotConfirmation",
            QStringLiteral("Move the snapshot \u201c") + snapshotName +
                QStringLiteral("\u201d to the Trash? Its copy of the disk, settings, and any saved session goes with "
                               "it. You control when the Trash is emptied."),
            QStringLiteral("Move snapshot to Trash"), true};
}

// Returns while the box is still open. The box deletes itself on closing, so a caller that keeps
// the pointer needs a guarded one, such as the QPointer members of MachineDetail.
QMessageBox* openConfirmation(const Confirmation& confirmation, QWidget* parent) {
    // Window modality blocks the window the box belongs to, so the parent's top-level window is
    // taken rather than the widget inside it. Without a parent the box stands alone.
    auto* box = new QMessageBox(parent ? parent->window() : nullptr);
    box->setObjectName(QLatin1String(confirmation.objectName));
    box->setWindowTitle(QStringLiteral("Kestrel VM"));
    // Confirmations may quote a machine's name: shown as typed, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(confirmation.message);
    box->setIcon(confirmation.destructive ? QMessageBox::Warning : QMessageBox::Question);
    auto* confirm = box->addButton(confirmation.confirmTitle,
                                   confirmation.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    // confirmed() recognises the button by this name, not by its title or role, which differ
    // between questions.
    confirm->setObjectName(QStringLiteral("confirm"));
    if (confirmation.destructive) markDestructive(confirm);
    auto* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel"));
    box->setEscapeButton(cancel);
    // Return never destroys anything by accident.
    box->setDefaultButton(confirmation.destructive ? cancel : qobject_cast<QPushButton*>(confirm));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}

// No clicked button, as before any answer, counts as not confirmed.
bool confirmed(QMessageBox& box) {
    const auto* clicked = box.clickedButton();
    return clicked && clicked->objectName() == QStringLiteral("confirm");
}

// The colour applies only while the button is enabled, so a disabled one keeps its usual dimmed
// look. The style sheet replaces one set on the button before. The red's name() comes out as
// "#ff6b66".
void markDestructive(QAbstractButton* button) {
    button->setProperty("destructive", true);
    button->setStyleSheet(QStringLiteral("QPushButton:enabled { color: %1; }").arg(destructiveRed.name()));
}

}  // namespace kestrel::ui
