#pragma once
// Draws one machine card of the overview: the system badge, the name, the
// sizes line, the state pill and a chevron, on a rounded surface.
#include <QStyledItemDelegate>

namespace kestrel::ui {

class MachineCardDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int cardHeight = 68, gap = 10;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace kestrel::ui
