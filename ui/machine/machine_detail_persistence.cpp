/*
 * Lays out the fixed texts and the two actions once; show then changes only what depends on the
 * machine's state, which is the saved-session row and whether the buttons can be pressed. Neither
 * button does its work here: each emits a signal and leaves the session or the machine to the
 * listener. The two flags given to show are not stored, so it has to be called again whenever
 * either of them changes.
 */
#include "ui/machine/machine_detail_persistence.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "ui/machine/machine_detail_confirmations.h"
#include "ui/machine/machine_detail_rows.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

MachinePersistenceTab::MachinePersistenceTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("persistenceTab"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    rows_ = new InfoRows(this);
    rows_->add(QStringLiteral("Disk"), QStringLiteral("Disk"));
    // Set here once, since this text is the same for each machine and show leaves the row alone.
    rows_->setValue(QStringLiteral("Disk"), QStringLiteral("Always persistent \u00B7 OS, apps, files, settings"));
    rows_->add(QStringLiteral("SavedSession"), QStringLiteral("Saved session"));
    column->addWidget(rows_);
    column->addWidget(MachineForm::caption(
        QStringLiteral("Pause retains RAM while the app is open. Save session suspends to disk where the engine "
                       "supports it. Clear saved session discards only RAM and resumes from a normal cold boot. USB "
                       "devices must be detached before saving a Windows session."),
        this));
    clear_ = new QPushButton(QStringLiteral("Clear saved session\u2026"), this);
    clear_->setObjectName(QStringLiteral("clearSession"));
    clear_->setCursor(Qt::PointingHandCursor);
    connect(clear_, &QPushButton::clicked, this, &MachinePersistenceTab::clearRequested);
    column->addWidget(clear_, 0, Qt::AlignLeft);

    auto* divider = new QFrame(this);
    divider->setFixedHeight(1);
    // Without this the frame would not fill itself with the palette's Window colour, and the
    // one-pixel line would not be seen.
    divider->setAutoFillBackground(true);
    QPalette line = divider->palette();
    line.setColor(QPalette::Window, Theme::withOpacity(Qt::white, 0.08));
    divider->setPalette(line);
    column->addWidget(divider);

    column->addWidget(
        textLabel(QStringLiteral("Start completely fresh"), Theme::font(14, QFont::DemiBold), Theme::text, this));
    column->addWidget(
        MachineForm::caption(QStringLiteral("Move this machine and all its snapshots to Trash, then create a "
                                            "fresh machine. You control when the Trash is emptied."),
                             this));
    // The doubled ampersand is drawn as a single one; on its own it would turn the next character
    // into a keyboard shortcut.
    remove_ = new QPushButton(QStringLiteral("Remove machine && all its data\u2026"), this);
    remove_->setObjectName(QStringLiteral("removeMachine"));
    remove_->setCursor(Qt::PointingHandCursor);
    markDestructive(remove_);
    connect(remove_, &QPushButton::clicked, this, &MachinePersistenceTab::removeRequested);
    column->addWidget(remove_, 0, Qt::AlignLeft);
}

// Clearing needs both a stopped machine and a session to clear, removing only a stopped machine.
// With hasSession true and inactive false both buttons are off; with hasSession false and inactive
// true only removal is on.
void MachinePersistenceTab::show(bool hasSession, bool inactive) {
    rows_->setValue(QStringLiteral("SavedSession"),
                    hasSession ? QStringLiteral("RAM saved on disk") : QStringLiteral("No saved session"));
    clear_->setEnabled(inactive && hasSession);
    remove_->setEnabled(inactive);
}

}  // namespace kestrel::ui
