#include "ui/sheets/duplicate_sheet.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/machine.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

DuplicateSheet::DuplicateSheet(const QString& original, QWidget* parent)
    : Sheet(QStringLiteral("Duplicate machine"), parent) {
    setObjectName(QStringLiteral("duplicateSheet"));
    setFixedWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(10);
    column->addWidget(textLabel(QStringLiteral("Name the copy"), Theme::font(15, QFont::DemiBold), Theme::text, this));
    auto* caption = textLabel(QStringLiteral("The copy gets its own network address. Snapshots and saved memory "
                                             "stay with the original."),
                              Theme::font(11), Theme::muted, this);
    caption->setWordWrap(true);
    column->addWidget(caption);

    name_ = new QLineEdit(original + QStringLiteral(" copy"), this);
    name_->setObjectName(QStringLiteral("duplicateNameField"));
    name_->setAccessibleName(QStringLiteral("Name of the copy"));
    name_->selectAll();
    column->addWidget(name_);
    error_ = MachineForm::errorLine(this);
    error_->setObjectName(QStringLiteral("duplicateNameError"));
    column->addWidget(error_);
    connect(name_, &QLineEdit::textEdited, error_, &QWidget::hide);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* duplicate = new QPushButton(QStringLiteral("Duplicate"), this);
    duplicate->setObjectName(QStringLiteral("confirm"));
    duplicate->setProperty("prominent", true);
    duplicate->setDefault(true);
    connect(duplicate, &QPushButton::clicked, this, &DuplicateSheet::accept);
    buttons->addWidget(duplicate);
    column->addLayout(buttons);
}

void DuplicateSheet::accept() {
    const std::string typed = name_->text().toStdString();
    if (!hasVisibleCharacter(typed) || characterCount(typed) > 100) {
        MachineForm::showError(*error_, "Give your machine a name of 1\u2013100 characters.");
        return;
    }
    emit chosen(typed);
    QDialog::accept();
}

DuplicateSheet* openDuplicateSheet(const QString& original, QWidget* parent) {
    auto* sheet = new DuplicateSheet(original, parent ? parent->window() : nullptr);
    sheet->open();
    return sheet;
}

}  // namespace kestrel::ui
