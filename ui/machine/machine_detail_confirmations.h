#pragma once
// The questions the detail asks before it does something that cannot be
// taken back: each is a window-modal message box whose text is the
// question, with one confirming button (named "confirm") and Cancel (named
// "cancel"). A destructive confirming button is marked as such, in role and
// in colour.
#include <QString>

class QAbstractButton;
class QMessageBox;
class QWidget;

namespace kestrel::ui {

struct Confirmation {
    const char* objectName;
    QString message;
    QString confirmTitle;
    bool destructive;
};

Confirmation forceStopConfirmation(const QString& machineName);
Confirmation restartConfirmation(const QString& machineName);
Confirmation clearSessionConfirmation();
Confirmation deleteConfirmation();
Confirmation restoreConfirmation();
Confirmation deleteSnapshotConfirmation(const QString& snapshotName);

// Opened (not executed) over the parent's window; deletes itself when
// dismissed.
QMessageBox* openConfirmation(const Confirmation& confirmation, QWidget* parent);
// Whether the box was answered with its confirming button.
bool confirmed(QMessageBox& box);

// Red text on a button whose action destroys data.
void markDestructive(QAbstractButton* button);

}  // namespace kestrel::ui
