/*
 * Asks for one name and hands it on through the named signal once it passes the checks in
 * accept(). The words passed to the constructor supply the texts, the object names and the rule
 * shown on refusal. A refused name leaves the sheet open with the rule under the field, and the
 * next keystroke hides it.
 */
#include "ui/sheets/name_sheet.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/machine.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

NameSheet::NameSheet(const NameSheetWords& words, QWidget* parent)
    : Sheet(words.title, parent), rule_(words.rule), emptyAllowed_(words.emptyAllowed) {
    setFixedWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(10);
    column->addWidget(textLabel(words.heading, Theme::font(15, QFont::DemiBold), Theme::text, this));
    auto* caption = textLabel(words.caption, Theme::font(11), Theme::muted, this);
    caption->setWordWrap(true);
    column->addWidget(caption);

    name_ = new QLineEdit(this);
    name_->setObjectName(words.fieldName + QStringLiteral("Field"));
    name_->setAccessibleName(words.accessibleName);
    column->addWidget(name_);
    error_ = MachineForm::errorLine(this);
    error_->setObjectName(words.fieldName + QStringLiteral("Error"));
    column->addWidget(error_);
    // textEdited fires for typing but not for setText(), so filling the field from code leaves the
    // error as it is.
    connect(name_, &QLineEdit::textEdited, error_, &QWidget::hide);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* confirm = new QPushButton(words.confirm, this);
    confirm->setObjectName(QStringLiteral("confirm"));
    confirm->setProperty("prominent", true);
    confirm->setDefault(true);
    connect(confirm, &QPushButton::clicked, this, &NameSheet::accept);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
}

void NameSheet::accept() {
    const std::string typed = name_->text().toStdString();
    std::optional<std::string> name;
    // An empty field skips the checks only where it is allowed, and name then stays unset. Spaces
    // alone are typed text and are checked in either case.
    if (!typed.empty() || !emptyAllowed_) {
        if (!hasVisibleCharacter(typed) || characterCount(typed) > 100) {
            MachineForm::showError(*error_, rule_.toStdString());
            return;
        }
        name = typed;
    }
    // Emitted before the dialog is accepted, so directly connected receivers run while the sheet
    // is still open.
    emit named(name);
    QDialog::accept();
}

}  // namespace kestrel::ui
