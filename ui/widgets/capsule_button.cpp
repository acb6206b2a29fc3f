/*
 * Paints a pill-shaped button entirely by hand, taking only the click, press and focus handling
 * from QAbstractButton. sizeHint and paintEvent measure the title with the same font and
 * constants, so a change to one layout has to be made in the other as well.
 */
#include "ui/widgets/capsule_button.h"

#include <QFontMetrics>
#include <QPainter>

#include "ui/widgets/focus_style.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {
constexpr int padding = 14, symbolSize = 11, spacing = 6, capsuleHeight = 30;
}

CapsuleButton::CapsuleButton(QString symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
    // The base class holds the title, and both measuring and painting read it back through text().
    setText(title);
    setAccessibleName(title);
    setFont(Theme::font(11, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint the button when the pointer enters or leaves, which the lighter hover fill
    // depends on.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize CapsuleButton::sizeHint() const {
    // A title 60 pixels wide gives 28 + 11 + 6 + 60 = 105 by 30.
    return QSize(padding * 2 + symbolSize + spacing + QFontMetrics(font()).horizontalAdvance(text()), capsuleHeight);
}

void CapsuleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::accent;
    // Pressed is tested before hover, since a button held down usually has the pointer over it
    // too. The fade for a disabled button then applies to whichever fill was chosen.
    if (isDown()) {
        fill = fill.darker(120);
    } else if (underMouse()) {
        fill = fill.lighter(108);
    }
    if (!isEnabled()) fill = Theme::withOpacity(fill, 0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), capsuleHeight / 2.0, capsuleHeight / 2.0);
    const int textWidth = QFontMetrics(font()).horizontalAdvance(text());
    // Centres symbol and title as one group: at the hinted width of 105 with a 60 pixel title,
    // left is (105 - 77) / 2 = 14, the padding.
    const double left = (width() - (symbolSize + spacing + textWidth)) / 2.0;
    Symbols::paint(painter, symbol_.toStdString(), QRectF(left, (height() - symbolSize) / 2.0, symbolSize, symbolSize),
                   Theme::background);
    painter.setPen(Theme::background);
    painter.setFont(font());
    // The extra pixel leaves room for the rounding of the measured width.
    painter.drawText(QRectF(left + symbolSize + spacing, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text());
    // On the accent fill the ring is drawn in the text's colour.
    if (showsFocus(*this)) {
        painter.setPen(QPen(Theme::background, focusRingWidth));
        painter.setBrush(Qt::NoBrush);
        // Half the pen lies outside its path, so an inset of one and a half widths leaves one ring
        // width of accent around the ring. The radius shrinks by the same inset to keep the curves
        // parallel.
        const double inset = focusRingWidth * 1.5;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), capsuleHeight / 2.0 - inset,
                                capsuleHeight / 2.0 - inset);
    }
}

}  // namespace kestrel::ui
