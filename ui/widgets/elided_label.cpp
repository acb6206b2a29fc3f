/*
 * Keeps the whole text in QLabel and cuts it only while painting, so text() is never shortened.
 * Setting a new text or resizing the label decides afresh whether the tooltip is needed.
 */
#include "ui/widgets/elided_label.h"

#include <QPainter>
#include <QResizeEvent>

#include "ui/widgets/text_label.h"

namespace kestrel::ui {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// QLabel::setText is not virtual: called through a QLabel pointer it would skip the accessible
// name and the tooltip.
void ElidedLabel::setText(const QString& text) {
    if (text == this->text()) return;
    QLabel::setText(text);
    setAccessibleName(text);
    updateTip();
}

bool ElidedLabel::isElided() const {
    const QRect area = contentsRect();
    // A text exactly as wide as the area still counts as fitting.
    return fontMetrics().horizontalAdvance(text()) > area.width();
}

QSize ElidedLabel::minimumSizeHint() const {
    // Room for a few characters and the ellipsis, never the whole name.
    const QMargins margins = contentsMargins();
    // A layout may shrink the label down to this width, where QLabel's own minimum would hold room
    // for the text.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("W\u2026")) + margins.left() + margins.right(),
                 QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    // QLabel's painting is bypassed, so the disabled colour has to be picked here.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QRect area = contentsRect();
    painter.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateTip();
}

void ElidedLabel::updateTip() { setToolTip(isElided() ? text() : QString()); }

ElidedLabel* elidedLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new ElidedLabel(parent);
    label->setFont(font);
    setTextColour(label, colour);
    // The text comes after the font because setting it measures the text for the tooltip.
    label->setText(text);
    return label;
}

}  // namespace kestrel::ui
