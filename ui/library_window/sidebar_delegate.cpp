/*
 * Paints one machine's row in the sidebar from what the model's roles and the view's style option
 * supply. The delegate keeps nothing between rows, so a change of name, state or selection has to
 * arrive through the model. Background, symbol, texts, running dot and focus ring are drawn in
 * that order, each over the one before.
 */
#include "ui/library_window/sidebar_delegate.h"

#include <QPainter>

#include "library/run_state.h"
#include "ui/library_window/machine_list_model.h"
#include "ui/widgets/focus_style.h"
#include "ui/widgets/state_pill.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

void SidebarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The roles carry enum values as integers, so the model has to store values of these same
    // enums.
    const auto os = static_cast<GuestOS>(index.data(MachineListModel::SystemRole).toInt());
    const auto state = static_cast<RunState>(index.data(MachineListModel::StateRole).toInt());
    const bool selected = index.data(MachineListModel::SelectedRole).toBool();
    // One pixel off the top and bottom leaves a gap of two between the backgrounds of neighbouring
    // rows.
    const QRectF row = QRectF(option.rect).adjusted(0, 1, 0, -1);

    // The view uses one painter for many rows; without save and restore, this row's pen, font and
    // brush would carry over to the next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (selected || option.state & QStyle::State_MouseOver) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(selected ? Theme::raised : Theme::withOpacity(Qt::white, 0.025));
        painter->drawRoundedRect(row, 8, 8);
    }
    const double left = row.left() + 10;
    Symbols::paint(*painter, symbol(os), QRectF(left + 4, row.center().y() - 8, 16, 16), Theme::systemColour(os));

    const double textLeft = left + 24 + 8;
    // A running machine gives up 5 + 8 = 13 more pixels for its dot. In a row 192 wide the text
    // runs from 42 to 167, or to 180 without the dot.
    const double right = row.right() - 12 - (state == RunState::running ? 5 + 8 : 0);
    const QFont nameFont = Theme::font(12, QFont::Medium);
    const QFont stateFont = Theme::font(10);
    const QFontMetricsF nameMetrics(nameFont), stateMetrics(stateFont);
    // Centres both lines as one block: with heights of 15 and 13 it starts (15 + 1 + 13) / 2 =
    // 14.5 above the row's middle.
    const double top = row.center().y() - (nameMetrics.height() + 1 + stateMetrics.height()) / 2;
    painter->setFont(nameFont);
    painter->setPen(Theme::text);
    const QRectF name(textLeft, top, right - textLeft, nameMetrics.height());
    painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(index.data().toString(), Qt::ElideRight, name.width()));
    painter->setFont(stateFont);
    painter->setPen(Theme::muted);
    painter->drawText(QRectF(textLeft, name.bottom() + 1, right - textLeft, stateMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, StatePill::label(state));
    if (state == RunState::running) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(Theme::accent);
        painter->drawEllipse(QRectF(row.right() - 12 - 5, row.center().y() - 2.5, 5, 5));
    }
    // The ring needs both flags, so focus gained by a mouse click alone does not draw it.
    if ((option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange))
        paintFocusRing(*painter, row, 8);
    painter->restore();
}

// The height is the same for each row, as the list's uniform item sizes require.
QSize SidebarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width(), rowHeight);
}

}  // namespace kestrel::ui
