#include "ui/sheets/snapshot_sheet.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>

#include "core/machine.h"
#include "library/snapshot_name.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

SnapshotSheet::SnapshotSheet(const QString& placeholder, QWidget* parent)
    : Sheet(QStringLiteral("Take snapshot"), parent) {
    setObjectName(QStringLiteral("snapshotSheet"));
    setFixedWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(10);
    column->addWidget(
        textLabel(QStringLiteral("Name this snapshot"), Theme::font(15, QFont::DemiBold), Theme::text, this));
    auto* caption = textLabel(QStringLiteral("Leave it empty to name the snapshot after the date and time."),
                              Theme::font(11), Theme::muted, this);
    caption->setWordWrap(true);
    column->addWidget(caption);

    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("snapshotNameField"));
    name_->setPlaceholderText(placeholder);
    name_->setAccessibleName(QStringLiteral("Snapshot name"));
    column->addWidget(name_);
    error_ = MachineForm::errorLine(this);
    error_->setObjectName(QStringLiteral("snapshotNameError"));
    column->addWidget(error_);
    connect(name_, &QLineEdit::textEdited, error_, &QWidget::hide);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* take = new QPushButton(QStringLiteral("Take snapshot"), this);
    take->setObjectName(QStringLiteral("confirm"));
    take->setProperty("prominent", true);
    take->setDefault(true);
    connect(take, &QPushButton::clicked, this, &SnapshotSheet::accept);
    buttons->addWidget(take);
    column->addLayout(buttons);
}

QString SnapshotSheet::nameRule() { return QStringLiteral("Give your snapshot a name of 1\u2013100 characters."); }

void SnapshotSheet::accept() {
    const std::string typed = name_->text().toStdString();
    std::optional<std::string> name;
    if (!name_->text().isEmpty()) {
        if (!hasVisibleCharacter(typed) || characterCount(typed) > 100) {
            MachineForm::showError(*error_, nameRule().toStdString());
            return;
        }
        name = typed;
    }
    emit chosen(name);
    QDialog::accept();
}

SnapshotSheet* openSnapshotSheet(QWidget* parent) {
    auto* sheet = new SnapshotSheet(QString::fromStdString(snapshotName(std::chrono::system_clock::now())),
                                    parent ? parent->window() : nullptr);
    sheet->open();
    return sheet;
}

}  // namespace kestrel::ui
