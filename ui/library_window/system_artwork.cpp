/*
 * Paints a tilted stack of window-like cards, one per entry of allGuestOSes, and keeps the result
 * in the pixmap cache. paintEvent asks picture for the pixmap at the widget's pixel ratio; on a
 * miss, draw renders the stack into an image, laying down a card's shadow and then the card
 * itself. Shadow and card share one placement and one outline, both centred on the origin, so a
 * change to either moves them together.
 */
#include "ui/library_window/system_artwork.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QtMath>
#include <memory>
#include <utility>

#include "core/machine.h"
#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

namespace {

constexpr double cardWidth = 145, cardHeight = 105, radius = 12;
constexpr double shadowOpacity = 0.3, shadowDrop = 9, shadowRadius = 12;

// Index 1 sits at the frame's centre and the others step away diagonally. Index 0 lands at (80.5,
// 65.5) turned by -12 degrees, index 2 at (154.5, 119.5) turned by 8.
QTransform placement(int index) {
    QTransform transform;
    transform.translate(SystemArtwork::frameWidth / 2.0 + 37.0 * (index - 1),
                        SystemArtwork::frameHeight / 2.0 + 27.0 * (index - 1));
    transform.rotate(10.0 * index - 12.0);
    return transform;
}

QPainterPath cardShape() {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(-cardWidth / 2, -cardHeight / 2, cardWidth, cardHeight), radius, radius);
    return shape;
}

// A soft shadow: the card's shape, moved down, drawn at a fraction of the
// resolution and stretched back over the frame, which blurs it.
QImage shadow(int index) {
    // About 0.21, so the 235 by 185 frame shrinks to a 49 by 39 image. A larger shadowRadius gives
    // a smaller image and a softer edge.
    constexpr double scale = 2.5 / shadowRadius;
    QImage image(qCeil(SystemArtwork::frameWidth * scale), qCeil(SystemArtwork::frameHeight * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    // Applied before the placement, so the shadow drops straight down the frame and not along the
    // turned card's own axis.
    painter.translate(0, shadowDrop);
    painter.setTransform(placement(index), true);
    painter.fillPath(cardShape(), Theme::withOpacity(Qt::black, shadowOpacity));
    return image;
}

void drawCard(QPainter& painter, int index, GuestOS os) {
    const QColor colour = Theme::systemColour(os);
    const QRectF card(-cardWidth / 2, -cardHeight / 2, cardWidth, cardHeight);
    painter.save();
    painter.setTransform(placement(index), true);
    // The fills below are square-cornered; the clip rounds them to the card's outline.
    painter.setClipPath(cardShape());
    painter.fillRect(card, Theme::surface);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::withOpacity(colour, 0.5));
    for (int dot = 0; dot < 3; ++dot) painter.drawEllipse(QRectF(card.left() + 9 + dot * 6, card.top() + 9, 3, 3));
    Symbols::paintUncached(painter, symbol(os), QRectF(-15, -15, 30, 30), colour);
    painter.fillRect(QRectF(card.left(), card.bottom() - 12, card.width(), 12), Theme::withOpacity(colour, 0.08));
    // The outline straddles the card's edge, so the clip would cut off its outer half.
    painter.setClipping(false);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Theme::withOpacity(colour, 0.4), 1));
    painter.drawPath(cardShape());
    painter.restore();
}

// Drawn on an image, so that any thread can draw it.
QImage draw(qreal devicePixelRatio) {
    QImage image(qRound(SystemArtwork::frameWidth * devicePixelRatio),
                 qRound(SystemArtwork::frameHeight * devicePixelRatio), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.scale(devicePixelRatio, devicePixelRatio);
    int index = 0;
    for (const GuestOS os : allGuestOSes) {
        // The small image is stretched over the frame here. Drawing it just before its own card
        // lets it fall on the cards beneath.
        painter.drawImage(QRectF(0, 0, SystemArtwork::frameWidth, SystemArtwork::frameHeight), shadow(index));
        drawCard(painter, index, os);
        ++index;
    }
    painter.end();
    return image;
}

}  // namespace

SystemArtwork::SystemArtwork(QWidget* parent) : QWidget(parent) {
    setFixedSize(frameWidth, frameHeight);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QPixmap SystemArtwork::picture(qreal devicePixelRatio) {
    const QString key = QStringLiteral("kestrel-artwork:%1").arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;

    cached = QPixmap::fromImage(draw(devicePixelRatio));
    // Without the ratio, a picture made for 2.0 would be painted at 470 by 370 instead of 235 by
    // 185.
    cached.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, cached);
    return cached;
}

void SystemArtwork::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, picture(devicePixelRatioF()));
}

}  // namespace kestrel::ui
