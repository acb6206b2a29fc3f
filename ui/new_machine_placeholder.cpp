#include "ui/new_machine_placeholder.h"

#include <QBoxLayout>
#include <QPushButton>

#include "ui/os_badge.h"
#include "ui/text_label.h"
#include "ui/theme.h"

namespace kestrel::ui {

NewMachinePlaceholder::NewMachinePlaceholder(GuestOS os, QWidget* parent)
    : Sheet(QStringLiteral("New virtual machine"), parent), os_(os) {
    setObjectName(QStringLiteral("newMachineSheet"));
    setFixedWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    header->addWidget(new OSBadge(os, 46, this));
    auto* lines = new QVBoxLayout;
    auto* name = textLabel(QString::fromUtf8(title(os).data(), qsizetype(title(os).size())),
                           Theme::font(25, QFont::Medium), Theme::text, this);
    name->setObjectName(QStringLiteral("system"));
    lines->addWidget(name);
    lines->addWidget(textLabel(QString::fromUtf8(subtitle(os).data(), qsizetype(subtitle(os).size())), Theme::font(12),
                               Theme::muted, this));
    header->addLayout(lines);
    header->addStretch();
    column->addLayout(header);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addStretch();
    column->addLayout(buttons);
}

}  // namespace kestrel::ui
