/*
 * Shows a machine's port forwards as rows with a "Remove" button, above a line for entering
 * another. It works on the caller's record through a reference, so adding and removing take effect
 * there at once, and that record must outlive any use of the widget. Both actions change the list
 * first and then call refresh(), which rebuilds the rows from it; an owner that changes the list
 * itself must call refresh() too.
 */
#include "ui/sheets/machine_editor_forwards.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "library/machine_edits.h"
#include "ui/sheets/machine_form.h"
#include "ui/widgets/layout_rows.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

PortForwards::PortForwards(Machine& machine, QWidget* parent) : QWidget(parent), machine_(machine) {
    setObjectName(QStringLiteral("forwards"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The rows have a layout of their own, so refresh() can empty it without touching the entry
    // line below.
    rows_ = new QVBoxLayout;
    rows_->setSpacing(6);
    column->addLayout(rows_);

    auto* entry = new QHBoxLayout;
    entry->setSpacing(8);
    // Real text and not a placeholder: pressing the button straight away adds 8080 to 80.
    hostPort_ = new QLineEdit(QStringLiteral("8080"), this);
    hostPort_->setObjectName(QStringLiteral("hostPort"));
    hostPort_->setPlaceholderText(QStringLiteral("Host port"));
    hostPort_->setAccessibleName(QStringLiteral("Host port"));
    guestPort_ = new QLineEdit(QStringLiteral("80"), this);
    guestPort_->setObjectName(QStringLiteral("guestPort"));
    guestPort_->setPlaceholderText(QStringLiteral("Guest port"));
    guestPort_->setAccessibleName(QStringLiteral("Guest port"));
    auto* add = MachineForm::button(QStringLiteral("Add TCP forward"), "addForward", this);
    connect(add, &QPushButton::clicked, this, &PortForwards::add);
    entry->addWidget(hostPort_, 1);
    entry->addWidget(textLabel(QStringLiteral("\u2192"), Theme::font(13), Theme::muted, this));
    entry->addWidget(guestPort_, 1);
    entry->addWidget(add);
    column->addLayout(entry);
    refresh();
}

QString PortForwards::rowText(const PortForward& forward) {
    return QStringLiteral("127.0.0.1:%1 \u2192 guest:%2").arg(forward.hostPort).arg(forward.guestPort);
}

void PortForwards::refresh() {
    // The old rows must go first, or each call would list the forwards again below them.
    removeRows(*rows_);
    for (const PortForward& forward : machine_.forwards) {
        auto* row = new QWidget(this);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* text = textLabel(rowText(forward), Theme::monospaced(12), Theme::text, row);
        text->setObjectName(QStringLiteral("forward"));
        line->addWidget(text, 1);
        auto* remove = MachineForm::button(QStringLiteral("Remove"), "removeForward", row);
        // The id is copied into the handler. A reference to the loop's element would dangle once
        // the vector grows or shrinks, and a position would shift after a removal.
        connect(remove, &QPushButton::clicked, this, [this, id = forward.id] {
            std::erase_if(machine_.forwards, [&](const PortForward& f) { return f.id == id; });
            refresh();
        });
        line->addWidget(remove);
        rows_->addWidget(row);
    }
}

// The texts stay as typed, so that the next forward starts from them.
void PortForwards::add() {
    const auto host = parseInteger(hostPort_->text().toStdString());
    const auto guest = parseInteger(guestPort_->text().toStdString());
    // If either text does not parse as a number, the list stays as it is.
    if (!host || !guest) return;
    machine_.forwards.push_back(PortForward::make(*host, *guest));
    refresh();
}

}  // namespace kestrel::ui
