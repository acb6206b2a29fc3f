/*
 * Puts both ways of dismissing a sheet, reject() and the window's close event, behind
 * dismissible(), so a subclass that answers false there blocks Escape and the close button alike.
 */
#include "ui/sheets/sheet.h"

#include <QCloseEvent>
#include <QPainter>

#include "ui/widgets/theme.h"

namespace kestrel::ui {

Sheet::Sheet(const QString& title, QWidget* parent) : QDialog(parent) {
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    // Closing destroys the sheet, so a pointer kept past that point dangles unless it is a
    // QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
}

void Sheet::reject() {
    if (dismissible()) QDialog::reject();
}

void Sheet::closeEvent(QCloseEvent* event) {
    if (!dismissible()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void Sheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::background);
}

}  // namespace kestrel::ui
