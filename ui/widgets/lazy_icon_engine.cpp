/*
 * Turns a request for an icon of some size into a call of the render function and keeps the result
 * in QPixmapCache. Both paint and pixmap go through scaledPixmap, which alone renders and caches.
 * Engines with equal keys share cached pixmaps, clones among them, so icons that look different
 * need different keys.
 */
#include "ui/widgets/lazy_icon_engine.h"

#include <QImage>
#include <QPainter>
#include <QPixmapCache>

namespace kestrel::ui {

LazyIconEngine::LazyIconEngine(QString key, Render render, QList<QSize> sizes)
    : key_(std::move(key)), render_(std::move(render)), sizes_(std::move(sizes)) {}

QPixmap LazyIconEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) {
    // The shorter side counts, in device pixels and never below 1: 24 by 16 at scale 1.5 gives 24.
    const int pixels = qMax(1, qRound(qMin(size.width(), size.height()) * scale));
    const QString cacheKey = QStringLiteral("%1:%2:%3").arg(key_).arg(pixels).arg(int(mode));
    QPixmap result;
    if (!QPixmapCache::find(cacheKey, &result)) {
        QImage image = render_(pixels);
        if (mode == QIcon::Disabled) {
            QPainter painter(&image);
            // DestinationIn multiplies the alpha already there by 100/255, so a disabled icon
            // keeps its colours and fades to about 39 percent.
            painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            painter.fillRect(image.rect(), QColor(0, 0, 0, 100));
        }
        result = QPixmap::fromImage(std::move(image));
        QPixmapCache::insert(cacheKey, result);
    }
    // The cache key holds device pixels but not the ratio: 32 pixels serve both size 32 at 1.0 and
    // size 16 at 2.0.
    result.setDevicePixelRatio(scale);
    return result;
}

QPixmap LazyIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return scaledPixmap(size, mode, state, 1.0);
}

void LazyIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    const int side = qMin(rect.width(), rect.height());
    const QPixmap image = scaledPixmap(QSize(side, side), mode, state, ratio);
    painter->drawPixmap(QRect(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side), image);
}

QSize LazyIconEngine::actualSize(const QSize& size, QIcon::Mode, QIcon::State) {
    const int side = qMin(size.width(), size.height());
    return QSize(side, side);
}

QList<QSize> LazyIconEngine::availableSizes(QIcon::Mode, QIcon::State) { return sizes_; }

QIconEngine* LazyIconEngine::clone() const { return new LazyIconEngine(key_, render_, sizes_); }

}  // namespace kestrel::ui
