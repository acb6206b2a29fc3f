#include "ui/sheets/duplicate_sheet.h"

#include <QLineEdit>

namespace kestrel::ui {

DuplicateSheet::DuplicateSheet(const QString& original, QWidget* parent)
    : NameSheet({.title = QStringLiteral("Duplicate machine"),
                 .heading = QStringLiteral("Name the copy"),
                 .caption = QStringLiteral("The copy gets its own network address. Snapshots and saved memory "
                                           "stay with the original."),
                 .fieldName = QStringLiteral("duplicateName"),
                 .accessibleName = QStringLiteral("Name of the copy"),
                 .confirm = QStringLiteral("Duplicate"),
                 .rule = QStringLiteral("Give your machine a name of 1\u2013100 characters."),
                 .emptyAllowed = false},
                parent) {
    setObjectName(QStringLiteral("duplicateSheet"));
    field().setText(original + QStringLiteral(" copy"));
    field().selectAll();
    connect(this, &NameSheet::named, this, [this](const std::optional<std::string>& name) {
        if (name) emit chosen(*name);
    });
}

DuplicateSheet* openDuplicateSheet(const QString& original, QWidget* parent) {
    auto* sheet = new DuplicateSheet(original, parent ? parent->window() : nullptr);
    sheet->open();
    return sheet;
}

}  // namespace kestrel::ui
