/*
 * Paints a card from the model's roles, working inwards from both edges: the badge on the left,
 * then the chevron, the pill and perhaps a miniature from the right. The name and sizes get the
 * width that remains and are elided to fit it. sizeHint and paint must agree on cardHeight and
 * gap, and the miniature's place comes from miniatureArea alone.
 */
#include "ui/library_window/machine_card_delegate.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "library/run_state.h"
#include "ui/console/screen_thumbnails.h"
#include "ui/library_window/machine_list_model.h"
#include "ui/widgets/focus_style.h"
#include "ui/widgets/os_badge.h"
#include "ui/widgets/state_pill.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

void MachineCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto os = static_cast<GuestOS>(index.data(MachineListModel::SystemRole).toInt());
    const auto state = static_cast<RunState>(index.data(MachineListModel::StateRole).toInt());
    // The item is 78 high, 68 for the card and 10 for the gap. Painting stops at cardHeight, so
    // the space below stays bare and separates the cards.
    const QRectF card(option.rect.left(), option.rect.top(), option.rect.width(), cardHeight);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(option.state & QStyle::State_MouseOver ? QPen(Theme::withOpacity(Qt::white, 0.10), 1) : Qt::NoPen);
    painter->setBrush(Theme::surface);
    // The half-pixel inset centres the one-pixel hover outline on whole pixels, which keeps it
    // sharp and inside the card.
    painter->drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 13, 13);

    constexpr double padding = 15, badge = 38;
    OSBadge::paint(*painter, QRectF(card.left() + padding, card.center().y() - badge / 2, badge, badge), os);

    const QSizeF pill = StatePill::size(state);
    const QRectF chevron(card.right() - padding - 10, card.center().y() - 5, 10, 10);
    Symbols::paint(*painter, "chevron.right", chevron, Theme::muted);
    // The pill is placed from its right edge because its width depends on the state. On a card
    // from 0 to 600 the chevron starts at 575 and the pill ends at 561.
    const QPointF pillCorner(chevron.left() - 14 - pill.width(), card.center().y() - pill.height() / 2);
    StatePill::paint(*painter, pillCorner, state);

    double textRight = pillCorner.x();
    if (thumbnails_ && state == RunState::running) {
        const auto id = UUID::parse(index.data(MachineListModel::IdRole).toString().toStdString());
        const QImage miniature = id ? thumbnails_->thumbnail(*id) : QImage();
        if (!miniature.isNull()) {
            const QRectF area = miniatureArea(card, miniature.size(), pillCorner.x());
            QPainterPath frame;
            frame.addRoundedRect(area, 5, 5);
            // The inner save and restore confine the rounded clip to the miniature; without them
            // the text below would be clipped away.
            painter->save();
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->setClipPath(frame);
            painter->drawImage(area, miniature);
            painter->restore();
            textRight = area.left();
        }
    }

    const double textLeft = card.left() + padding + badge + 14;
    const double textWidth = textRight - 14 - textLeft;
    const QFont nameFont = Theme::font(14, QFont::Medium);
    const QFont sizesFont = Theme::font(11);
    const QFontMetricsF nameMetrics(nameFont), sizesMetrics(sizesFont);
    // The two lines and the 3 between them are centred as one block, whatever the heights of the
    // fonts.
    const double top = card.center().y() - (nameMetrics.height() + 3 + sizesMetrics.height()) / 2;
    painter->setFont(nameFont);
    painter->setPen(Theme::text);
    painter->drawText(QRectF(textLeft, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(index.data().toString(), Qt::ElideRight, textWidth));
    painter->setFont(sizesFont);
    painter->setPen(Theme::muted);
    painter->drawText(
        QRectF(textLeft, top + nameMetrics.height() + 3, textWidth, sizesMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        sizesMetrics.elidedText(index.data(MachineListModel::SizesRole).toString(), Qt::ElideRight, textWidth));
    // The ring needs both flags, so a card focused by a mouse click does not get one.
    if ((option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange))
        paintFocusRing(*painter, card, 13);
    painter->restore();
}

QRectF MachineCardDelegate::miniatureArea(const QRectF& card, QSizeF miniature, double pillLeft) {
    // Height is fixed at 48 and width follows the screen: 1920 by 1080 gives about 85, while 3440
    // by 1440 would give about 115 and is held to 96. A portrait screen gets 48. The floor of 1.0
    // on the height avoids a division by zero.
    const double height = miniatureHeight;
    // The screen's own shape, unless it is odder than square or two to one.
    const double width = std::clamp(height * miniature.width() / std::max(miniature.height(), 1.0), height, 2 * height);
    return QRectF(pillLeft - 14 - width, card.center().y() - height / 2, width, height);
}

QSize MachineCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width(), cardHeight + gap);
}

}  // namespace kestrel::ui
