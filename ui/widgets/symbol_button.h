#pragma once
// The small square icon buttons of the title bar and the console's control
// bar: a symbol, a tooltip that is also its accessible name, no focus.
#include <QColor>
#include <QString>

class QToolButton;
class QWidget;

namespace kestrel::ui {

QToolButton* symbolButton(const char* name, const char* symbol, const QString& tip, const QColor& colour,
                          QWidget* parent);
// Turns a button into another action (Pause into Resume): its symbol, tooltip
// and accessible name change together.
void setSymbol(QToolButton* button, const char* symbol, const QString& tip, const QColor& colour);

}  // namespace kestrel::ui
