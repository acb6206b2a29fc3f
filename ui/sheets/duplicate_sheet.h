#pragma once
// The small sheet of "Duplicate…": the name of the copy of a stopped
// machine, which gets its own identity and MAC address and leaves the
// original's snapshots and saved memory behind.
#include <string>

#include "ui/sheets/sheet.h"

class QLabel;
class QLineEdit;

namespace kestrel::ui {

class DuplicateSheet : public Sheet {
    Q_OBJECT

public:
    // original: the name of the machine copied.
    DuplicateSheet(const QString& original, QWidget* parent);

    // Refuses a name outside the bounds of a machine's name, saying so in
    // place.
    void accept() override;

signals:
    void chosen(const std::string& name);

private:
    QLineEdit* name_;
    QLabel* error_;
};

// Opens the sheet over the parent's window (not executed); it deletes itself
// when dismissed.
DuplicateSheet* openDuplicateSheet(const QString& original, QWidget* parent);

}  // namespace kestrel::ui
