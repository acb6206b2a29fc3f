#pragma once
// The small sheet of "Duplicate…": the name of the copy of a stopped
// machine, which gets its own identity and MAC address and leaves the
// original's snapshots and saved memory behind.
#include <string>

#include "ui/sheets/name_sheet.h"

namespace kestrel::ui {

class DuplicateSheet : public NameSheet {
    Q_OBJECT

public:
    // original: the name of the machine copied.
    DuplicateSheet(const QString& original, QWidget* parent);

signals:
    void chosen(const std::string& name);
};

// Opens the sheet over the parent's window (not executed); it deletes itself
// when dismissed.
DuplicateSheet* openDuplicateSheet(const QString& original, QWidget* parent);

}  // namespace kestrel::ui
