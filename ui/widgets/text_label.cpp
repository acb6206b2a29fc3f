/*
 * Builds labels in a given font and colour; the colour is set through the widget's palette.
 */
#include "ui/widgets/text_label.h"

namespace kestrel::ui {

QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    setTextColour(label, colour);
    return label;
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    // QLabel draws its text with WindowText, entry fields with Text.
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

}  // namespace kestrel::ui
