#pragma once
// The accessibility walk: every control a keyboard can reach must tell a
// screen reader what it is.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QStringList>
#include <QWidget>

namespace kestrel::ui::testing {

// The controls under root (root included) that take the keyboard and are
// shown, yet have no accessible name, or one that lost a character to
// mnemonic handling (two spaces where "&" stood). Each as "class#objectName".
inline QStringList unnamedControls(QWidget& root) {
    QStringList unnamed;
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (QWidget* widget : widgets) {
        if (widget->focusPolicy() == Qt::NoFocus || !widget->isVisibleTo(&root) ||
            (widget->isWindow() && widget != &root))
            continue;
        // A spin box's own field: the box speaks for it.
        if (qobject_cast<QAbstractSpinBox*>(widget->parentWidget())) continue;
        QAccessibleInterface* interface = QAccessible::queryAccessibleInterface(widget);
        const QString name = interface ? interface->text(QAccessible::Name).trimmed() : QString();
        const bool button = qobject_cast<QAbstractButton*>(widget) != nullptr;
        if (name.isEmpty() || (button && name.contains(QStringLiteral("  "))))
            unnamed << QLatin1String(widget->metaObject()->className()) + QLatin1Char('#') + widget->objectName() +
                           QStringLiteral(" \"") + name + QLatin1Char('"');
    }
    return unnamed;
}

}  // namespace kestrel::ui::testing
