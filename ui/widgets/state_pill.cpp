/*
 * Draws a run state as a capsule as wide as its label needs. size measures the label and paint
 * lays out the same padding, dot and gap, so the two must share one font and the same constants.
 * Both are static and work without a widget; the widget stores the state and passes it to them.
 */
#include "ui/widgets/state_pill.h"

#include <QFontMetrics>
#include <QPainter>
#include <QtMath>

#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

constexpr double dot = 5, gap = 5, horizontalPadding = 8, pillHeight = 20;

QFont labelFont() { return Theme::font(10); }

}  // namespace

StatePill::StatePill(RunState state, QWidget* parent) : QWidget(parent), state_(state) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(label(state_));
}

void StatePill::setState(RunState state) {
    if (state == state_) return;
    state_ = state;
    setAccessibleName(label(state_));
    // Another label has another width, and under the fixed size policy the layout has to ask for
    // sizeHint again.
    updateGeometry();
    update();
}

QString StatePill::label(RunState state) { return QString::fromUtf8(rawValue(state).data(), rawValue(state).size()); }

QColor StatePill::dotColour(RunState state) { return state == RunState::running ? Theme::accent : Theme::muted; }

QSize StatePill::size(RunState state) {
    const int text = QFontMetrics(labelFont()).horizontalAdvance(label(state));
    // All but the text takes 8 * 2 + 5 + 5 = 26, so a label 40 wide gives a pill of 66 by 20.
    return QSize(qCeil(horizontalPadding * 2 + dot + gap + text), qCeil(pillHeight));
}

void StatePill::paint(QPainter& painter, QPointF topLeft, RunState state) {
    const QSizeF bounds = size(state);
    const QRectF capsule(topLeft, bounds);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::withOpacity(Qt::white, 0.04));
    painter.drawRoundedRect(capsule, bounds.height() / 2, bounds.height() / 2);
    painter.setBrush(dotColour(state));
    const double left = capsule.left() + horizontalPadding;
    painter.drawEllipse(QRectF(left, capsule.center().y() - dot / 2, dot, dot));
    painter.setFont(labelFont());
    painter.setPen(Theme::text);
    // Takes the same sum off again, which leaves the label exactly its measured width.
    const QRectF text(left + dot + gap, capsule.top(), capsule.width() - horizontalPadding * 2 - dot - gap,
                      capsule.height());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, label(state));
    painter.restore();
}

void StatePill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Centres the pill when the widget is higher than it.
    paint(painter, QPointF(0, (height() - size(state_).height()) / 2.0), state_);
}

}  // namespace kestrel::ui
