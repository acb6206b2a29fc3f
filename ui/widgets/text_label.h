#pragma once
// A label in one of the theme's fonts and colours.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <string_view>

namespace kestrel::ui {

// Text of the core (UTF-8) for Qt.
inline QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);
void setTextColour(QWidget* widget, const QColor& colour);

}  // namespace kestrel::ui
