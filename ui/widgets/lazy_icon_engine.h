#pragma once
// An icon that draws each pixmap only when one is asked for, at exactly the
// size asked for, so that making an icon costs nothing at start-up.
#include <QIconEngine>
#include <functional>

namespace kestrel::ui {

class LazyIconEngine : public QIconEngine {
public:
    // Draws the icon into a square of the given device pixels.
    using Render = std::function<QImage(int pixels)>;

    LazyIconEngine(QString key, Render render, QList<QSize> sizes = {});

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override;
    QString key() const override { return key_; }

private:
    QString key_;
    Render render_;
    QList<QSize> sizes_;
};

}  // namespace kestrel::ui
