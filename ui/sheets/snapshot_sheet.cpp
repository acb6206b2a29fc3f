/*
 * Sets up a NameSheet for naming a snapshot and passes its named signal on as chosen.
 * openSnapshotSheet() creates the sheet, opens it and returns at once, so the caller connects to
 * chosen on the returned pointer to get the answer.
 */
#include "ui/sheets/snapshot_sheet.h"

#include <QLineEdit>
#include <chrono>

#include "library/snapshot_name.h"

namespace kestrel::ui {

SnapshotSheet::SnapshotSheet(const QString& placeholder, QWidget* parent)
    : NameSheet({.title = QStringLiteral("Take snapshot"),
                 .heading = QStringLiteral("Name this snapshot"),
                 .caption = QStringLiteral("Leave it empty to name the snapshot after the date and time."),
                 .fieldName = QStringLiteral("snapshotName"),
                 .accessibleName = QStringLiteral("Snapshot name"),
                 .confirm = QStringLiteral("Take snapshot"),
                 .rule = nameRule(),
                 .emptyAllowed = true},
                parent) {
    setObjectName(QStringLiteral("snapshotSheet"));
    field().setPlaceholderText(placeholder);
    connect(this, &NameSheet::named, this, &SnapshotSheet::chosen);
}

QString SnapshotSheet::nameRule() { return QStringLiteral("Give your snapshot a name of 1\u2013100 characters."); }

SnapshotSheet* openSnapshotSheet(QWidget* parent) {
    // The dated name is worked out once, here, so the placeholder does not move on with the clock
    // while the sheet stays open.
    auto* sheet = new SnapshotSheet(QString::fromStdString(snapshotName(std::chrono::system_clock::now())),
                                    parent ? parent->window() : nullptr);
    sheet->open();
    return sheet;
}

}  // namespace kestrel::ui
