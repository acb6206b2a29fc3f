/*
 * Draws the tab titles as buttons and reports presses, without choosing a tab itself. A press
 * emits tabPressed with the title; the selection moves only when setCurrent is called, so the
 * owner has to answer the signal with that call. The title is the key throughout, and it must
 * match an entry of titles exactly.
 */
#include "ui/machine/machine_detail_tab_bar.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QPainter>

#include "ui/widgets/focus_style.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {
constexpr int barHeight = 2, textGap = 8;
// Object names by title, for the tests and the accessibility tree.
constexpr std::array<const char*, 4> names{"overviewTabButton", "devicesTabButton", "snapshotsTabButton",
                                           "persistenceTabButton"};
}  // namespace

DetailTabButton::DetailTabButton(const QString& title, QWidget* parent) : QAbstractButton(parent), title_(title) {
    setAccessibleName(title);
    setFont(Theme::font(12, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    // Repaints the button when the pointer enters or leaves, which the hover colour in paintEvent
    // depends on.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void DetailTabButton::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

// Leaves room for the text, a gap and the bar, whether or not the tab is selected, so selecting
// one moves nothing. With a font 15 pixels high the height is 15 + 8 + 2 = 25; paintEvent then
// centres the text in the top 19 and puts the bar at 23.
QSize DetailTabButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(title_) + 1, metrics.height() + textGap + barHeight);
}

void DetailTabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    // Selection wins over hover, so the current tab keeps its accent colour under the pointer.
    painter.setPen(selected_ ? Theme::accent : (underMouse() ? Theme::text : Theme::muted));
    painter.drawText(QRect(0, 0, width(), height() - barHeight - textGap / 2), Qt::AlignLeft | Qt::AlignVCenter,
                     title_);
    if (selected_) painter.fillRect(QRect(0, height() - barHeight, width(), barHeight), Theme::accent);
    if (showsFocus(*this)) paintFocusRing(painter, QRectF(rect()), 4);
}

MachineDetailTabBar::MachineDetailTabBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("detailTabBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(23);
    for (std::size_t index = 0; index < titles.size(); ++index) {
        const QString title = QString::fromUtf8(titles[index]);
        auto* button = new DetailTabButton(title, this);
        // Paired with titles by position: reordering or adding to one array means doing the same
        // to the other.
        button->setObjectName(QLatin1String(names[index]));
        connect(button, &QAbstractButton::clicked, this, [this, title] { emit tabPressed(title); });
        row->addWidget(button);
        buttons_[index] = button;
    }
    row->addStretch();
}

// A title that matches no button leaves them all unselected.
void MachineDetailTabBar::setCurrent(const QString& title) {
    for (auto* button : buttons_) button->setSelected(button->title() == title);
}

}  // namespace kestrel::ui
