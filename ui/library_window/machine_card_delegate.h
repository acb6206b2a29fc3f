#pragma once
// Draws one machine card of the overview: the system badge, the name, the
// sizes line, the state pill and a chevron, on a rounded surface; a running
// machine's card shows a miniature of its screen before the pill once one
// has been read.
#include <QStyledItemDelegate>

namespace kestrel::ui {

class ScreenThumbnails;

class MachineCardDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int cardHeight = 68, gap = 10, miniatureHeight = 48;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    void setThumbnails(const ScreenThumbnails* thumbnails) { thumbnails_ = thumbnails; }
    // Where a card of that rectangle draws a miniature of that size, right
    // of the text and left of the pill at pillLeft.
    static QRectF miniatureArea(const QRectF& card, QSizeF miniature, double pillLeft);

private:
    const ScreenThumbnails* thumbnails_ = nullptr;
};

}  // namespace kestrel::ui
