/*
 * Keeps label and value pairs in a two-column grid and finds them again by key through a map. A
 * row must be added before its value or visibility is set. The widgets belong to the InfoRows that
 * created them, so the pointers in the map stay good as long as it lives.
 */
#include "ui/machine/machine_detail_rows.h"

#include <QGridLayout>
#include <QLabel>

#include "ui/sheets/machine_form.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {
constexpr int labelColumn = 120;
}

InfoRows::InfoRows(QWidget* parent) : QWidget(parent) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(0);
    grid_->setVerticalSpacing(10);
    grid_->setColumnMinimumWidth(0, labelColumn);
    grid_->setColumnStretch(1, 1);
}

void InfoRows::add(const QString& key, const QString& label) {
    const int row = grid_->rowCount();
    auto* name = textLabel(label, Theme::font(12), Theme::muted, this);
    name->setFixedWidth(labelColumn);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* value = selectableText(QString(), Theme::text, this);
    value->setObjectName(QStringLiteral("info") + key);
    grid_->addWidget(name, row, 0);
    grid_->addWidget(value, row, 1);
    // Keys must differ: adding one twice would put a second pair in the grid and leave the first
    // out of the map's reach.
    rows_[key] = Row{name, value};
}

// Throws std::out_of_range for a key that was never added, rather than making an empty row with
// null labels.
void InfoRows::setValue(const QString& key, const QString& value) { rows_.at(key).value->setText(value); }

void InfoRows::setRowVisible(const QString& key, bool visible) {
    const Row& row = rows_.at(key);
    row.label->setVisible(visible);
    row.value->setVisible(visible);
}

// The caption does not enter the map, so setValue and setRowVisible cannot reach it; the caller
// changes it through the returned pointer, which this widget still owns.
QLabel* InfoRows::addCaption(const QString& key) {
    auto* caption = MachineForm::caption(QString(), this);
    caption->setObjectName(key);
    grid_->addWidget(caption, grid_->rowCount(), 0, 1, 2);
    return caption;
}

QLabel* selectableText(const QString& text, const QColor& colour, QWidget* parent) {
    auto* label = textLabel(text, Theme::font(12), colour, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
    return label;
}

}  // namespace kestrel::ui
