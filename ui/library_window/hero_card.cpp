/*
 * Lays out a text column beside the artwork once, in the constructor, and paints only the
 * background itself; the labels and the artwork are child widgets, which Qt draws over it.
 */
#include "ui/library_window/hero_card.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>

#include "ui/library_window/system_artwork.h"
#include "ui/widgets/text_label.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

HeroCard::HeroCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("hero"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(34, 30, 30, 30);
    row->setSpacing(20);

    auto* text = new QVBoxLayout;
    text->setSpacing(0);
    // Shares the spare height with the stretch after the last line, which keeps the text
    // vertically centred in a taller card.
    text->addStretch();
    auto* kicker = textLabel(QStringLiteral("MORE POSSIBILITIES. LESS FRICTION."), Theme::font(9, QFont::DemiBold),
                             Theme::accent, this);
    // A copy, because font() returns a const reference; the spacing shows only after setFont()
    // below.
    QFont kickerFont = kicker->font();
    kickerFont.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    kicker->setFont(kickerFont);
    text->addWidget(kicker);
    text->addSpacing(12);
    auto* motto = textLabel(QStringLiteral("Your systems.\nYour space."), Theme::font(47), Theme::text, this);
    motto->setObjectName(QStringLiteral("heroTitle"));
    text->addWidget(motto);
    text->addSpacing(14);
    auto* line = textLabel(QStringLiteral("A Mac, a PC, a Linux box. All at home on your computer."), Theme::font(13),
                           Theme::muted, this);
    line->setObjectName(QStringLiteral("heroLine"));
    line->setWordWrap(true);
    text->addWidget(line);
    text->addStretch();
    // Factor 1 against the artwork's 0 sends spare width to the text.
    row->addLayout(text, 1);
    row->addWidget(new SystemArtwork(this), 0, Qt::AlignVCenter);
}

void HeroCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Rebuilt from the current rect on each paint, so the gradient follows a resize.
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, QColor::fromRgbF(0.095f, 0.14f, 0.11f));
    gradient.setColorAt(1, Theme::surface);
    // The default pen would outline the card.
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(rect()), 22, 22);
}

}  // namespace kestrel::ui
