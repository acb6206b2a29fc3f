#pragma once
// The small sheet of "Take snapshot": a name for the snapshot, or none for
// the dated name the library gives it at the moment it is taken.
#include <optional>
#include <string>

#include "ui/sheets/name_sheet.h"

namespace kestrel::ui {

class SnapshotSheet : public NameSheet {
    Q_OBJECT

public:
    // placeholder: the name the snapshot gets when none is typed.
    SnapshotSheet(const QString& placeholder, QWidget* parent);

    static QString nameRule();

signals:
    // The name typed, or nothing for the dated name.
    void chosen(const std::optional<std::string>& name);
};

// Opens the sheet over the parent's window (not executed); it deletes itself
// when dismissed.
SnapshotSheet* openSnapshotSheet(QWidget* parent);

}  // namespace kestrel::ui
