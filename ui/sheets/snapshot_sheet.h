#pragma once
// The small sheet of "Take snapshot": a name for the snapshot, or none for
// the dated name the library gives it at the moment it is taken.
#include <optional>
#include <string>

#include "ui/sheets/sheet.h"

class QLabel;
class QLineEdit;

namespace kestrel::ui {

class SnapshotSheet : public Sheet {
    Q_OBJECT

public:
    // placeholder: the name the snapshot gets when none is typed.
    SnapshotSheet(const QString& placeholder, QWidget* parent);

    // Refuses a typed name outside the bounds of a snapshot's name, saying so
    // in place; an empty field takes the dated name.
    void accept() override;

    static QString nameRule();

signals:
    // The name typed, or nothing for the dated name.
    void chosen(const std::optional<std::string>& name);

private:
    QLineEdit* name_;
    QLabel* error_;
};

// Opens the sheet over the parent's window (not executed); it deletes itself
// when dismissed.
SnapshotSheet* openSnapshotSheet(QWidget* parent);

}  // namespace kestrel::ui
