/*
 * Keeps a path field, its button and a warning note in step. Each change of the text, typed or set
 * by code, reaches flag, which checks the path on disk through problem and shows or hides the
 * note. The changed signal goes out for typing and for a path the chooser returns; a chooser that
 * returns nothing leaves the field alone.
 */
#include "ui/widgets/path_row.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <system_error>

#include "ui/sheets/machine_form.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

PathRow::PathRow(const QString& key, const QString& title, const QString& value, Chooser chooser, Kind kind,
                 QWidget* parent)
    : QWidget(parent), chooser_(std::move(chooser)), kind_(kind) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* label = textLabel(title, Theme::font(12), Theme::text, this);
    label->setFixedWidth(180);
    row->addWidget(label);
    field_ = new QLineEdit(value, this);
    field_->setObjectName(QStringLiteral("path-") + key);
    field_->setPlaceholderText(title);
    field_->setCursorPosition(0);
    label->setBuddy(field_);
    field_->setAccessibleName(title);
    // textEdited does not fire for setText, so the button's handler emits changed itself.
    // textChanged fires for both, so the note needs no extra call there.
    connect(field_, &QLineEdit::textEdited, this, &PathRow::changed);
    connect(field_, &QLineEdit::textChanged, this, &PathRow::flag);
    row->addWidget(field_, 1);
    auto* choose = new QPushButton(QStringLiteral("Choose\u2026"), this);
    choose->setObjectName(QStringLiteral("choose-") + key);
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, [this] {
        const auto chosen = chooser_();
        if (!chosen) return;
        field_->setText(QString::fromStdString(chosen->string()));
        field_->setCursorPosition(0);
        emit changed(field_->text());
    });
    row->addWidget(choose);
    column->addLayout(row);
    note_ = textLabel(QString(), Theme::font(11), MachineForm::warning, this);
    note_->setObjectName(QStringLiteral("missing-") + key);
    note_->setWordWrap(true);
    // Under the field, past the column of titles.
    auto* noteRow = new QHBoxLayout;
    noteRow->setContentsMargins(0, 0, 0, 0);
    // The title's fixed width plus the row's spacing, 180 + 10 = 190, is where the field starts.
    noteRow->addSpacing(180 + row->spacing());
    noteRow->addWidget(note_, 1);
    column->addLayout(noteRow);
    // The field got its first text before textChanged was connected, so that text is checked here.
    flag();
}

QString PathRow::value() const { return field_->text(); }

QString PathRow::problem(const QString& path, Kind kind) {
    if (path.trimmed().isEmpty()) return {};
    std::error_code error;
    // With an error code, a failed lookup does not throw. Links are followed, so a link to a
    // folder counts as a folder.
    const auto status = std::filesystem::status(path.toStdString(), error);
    if (!std::filesystem::exists(status)) return QStringLiteral("Nothing is at this path.");
    if (kind == Kind::folder && !std::filesystem::is_directory(status)) return QStringLiteral("This is not a folder.");
    // Whatever exists and is not a folder passes as a file, devices included.
    if (kind == Kind::file && std::filesystem::is_directory(status))
        return QStringLiteral("This is a folder, not a file.");
    return {};
}

void PathRow::flag() {
    const QString problem = PathRow::problem(field_->text(), kind_);
    note_->setText(problem);
    note_->setVisible(!problem.isEmpty());
}

}  // namespace kestrel::ui
