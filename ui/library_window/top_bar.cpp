/*
 * Builds the bar above the detail area and passes its input on as signals: edits of the search
 * text become queryChanged, a click on the button becomes newMachineRequested. The bar filters and
 * creates nothing itself. showOverview switches the caption and the search field together, and
 * addTrailing extends the same row to the right of the button.
 */
#include "ui/library_window/top_bar.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>

#include "ui/widgets/capsule_button.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

TopBar::TopBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("topBar"));
    setProperty("windowDragArea", true);
    setFixedHeight(60);

    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(28, 14, 20, 8);
    row_->setSpacing(12);
    caption_ = textLabel(QStringLiteral("Workspace"), Theme::font(12), Theme::muted, this);
    caption_->setObjectName(QStringLiteral("topBarCaption"));
    row_->addWidget(caption_);
    // The stretch takes up the spare width, which keeps the caption at the left and the controls
    // at the right.
    row_->addStretch();

    search_ = new QWidget(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* searchRow = new QHBoxLayout(search_);
    searchRow->setContentsMargins(0, 0, 0, 0);
    searchRow->setSpacing(6);
    auto* glass = new QLabel(search_);
    glass->setPixmap(Symbols::pixmap("magnifyingglass", 13, Theme::muted, devicePixelRatioF()));
    searchRow->addWidget(glass);
    field_ = new QLineEdit(search_);
    field_->setObjectName(QStringLiteral("searchField"));
    field_->setPlaceholderText(QStringLiteral("Find a machine"));
    field_->setAccessibleName(QStringLiteral("Find a machine"));
    field_->setFixedWidth(150);
    field_->setFrame(false);
    field_->setClearButtonEnabled(false);
    field_->setProperty("plain", true);
    searchRow->addWidget(field_);
    // textChanged also fires when code sets the text, so queryChanged is not limited to typing.
    connect(field_, &QLineEdit::textChanged, this, &TopBar::queryChanged);
    row_->addWidget(search_);
    row_->addSpacing(6);

    newMachine_ = new CapsuleButton(QStringLiteral("plus"), QStringLiteral("New machine"), this);
    newMachine_->setObjectName(QStringLiteral("newMachineButton"));
    connect(newMachine_, &QAbstractButton::clicked, this, &TopBar::newMachineRequested);
    row_->addWidget(newMachine_);
}

void TopBar::showOverview(bool overview) {
    caption_->setText(overview ? QStringLiteral("Workspace") : QStringLiteral("Machine"));
    // Hiding the field keeps its text, so query() still returns the last search while a machine is
    // shown.
    search_->setVisible(overview);
}

QString TopBar::query() const { return field_->text(); }

void TopBar::addTrailing(QWidget* widget) {
    widget->setParent(this);
    row_->addWidget(widget);
    // A widget made after the window's content would otherwise come last.
    QWidget* previous = newMachine_;
    // Chains the focusable descendants one behind the other, starting from New machine. The search
    // covers children at any depth but not widget itself.
    for (QWidget* control : widget->findChildren<QWidget*>()) {
        if (control->focusPolicy() == Qt::NoFocus) continue;
        setTabOrder(previous, control);
        previous = control;
    }
}

void TopBar::focusSearch() {
    field_->setFocus(Qt::ShortcutFocusReason);
    // With the old text selected, the first key typed replaces it.
    field_->selectAll();
}

}  // namespace kestrel::ui
