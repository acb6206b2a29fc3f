/*
 * Empties a layout from the front, hiding and unparenting each row's widget now and leaving its
 * deletion to the event loop.
 */
#include "ui/widgets/layout_rows.h"

#include <QLayout>
#include <QWidget>

namespace kestrel::ui {

void removeRows(QLayout& rows) {
    while (QLayoutItem* item = rows.takeAt(0)) {
        if (QWidget* row = item->widget()) {
            row->hide();
            row->setParent(nullptr);
            row->deleteLater();
        }
        delete item;
    }
}

}  // namespace kestrel::ui
