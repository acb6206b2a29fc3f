#include "ui/path_row.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/text_label.h"
#include "ui/theme.h"

namespace kestrel::ui {

PathRow::PathRow(const QString& key, const QString& title, const QString& value, Chooser chooser, QWidget* parent)
    : QWidget(parent), chooser_(std::move(chooser)) {
    auto* row = new QHBoxLayout(this);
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
    connect(field_, &QLineEdit::textEdited, this, &PathRow::changed);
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
}

QString PathRow::value() const { return field_->text(); }

}  // namespace kestrel::ui
