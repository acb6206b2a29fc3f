#include "ui/widgets/symbol_button.h"

#include <QToolButton>

#include "ui/widgets/symbols.h"

namespace kestrel::ui {

QToolButton* symbolButton(const char* name, const char* symbol, const QString& tip, const QColor& colour,
                          QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    setSymbol(button, symbol, tip, colour);
    button->setIconSize(QSize(14, 14));
    button->setAutoRaise(true);
    button->setFixedSize(28, 28);
    // Reached with Tab; a click leaves the focus where it was (on a guest's
    // display, say).
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

void setSymbol(QToolButton* button, const char* symbol, const QString& tip, const QColor& colour) {
    // Drawing the symbol costs more than comparing its name.
    if (button->property("symbol").toString() != QLatin1String(symbol)) {
        button->setIcon(Symbols::icon(symbol, colour));
        button->setProperty("symbol", QLatin1String(symbol));
    }
    button->setToolTip(tip);
    button->setAccessibleName(tip);
}

}  // namespace kestrel::ui
