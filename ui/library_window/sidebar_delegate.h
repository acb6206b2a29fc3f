#pragma once
// Draws one sidebar row: the system's symbol in its colour, the name above
// the state's text, and an accent dot while the machine runs; the selected
// machine's row is raised.
#include <QStyledItemDelegate>

namespace kestrel::ui {

class SidebarDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int rowHeight = 46;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace kestrel::ui
