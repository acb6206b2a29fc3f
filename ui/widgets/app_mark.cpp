/*
 * Draws a square mark from an image file or, failing that, from a rounded tile and a symbol. The
 * static paint does all the drawing and needs no widget; paintEvent only hands it the widget's
 * area and the stored folder.
 */
#include "ui/widgets/app_mark.h"

#include <QImageReader>
#include <QPainter>

#include "ui/widgets/symbols.h"
#include "ui/widgets/theme.h"

namespace kestrel::ui {

AppMark::AppMark(int size, std::filesystem::path resources, QWidget* parent)
    : QWidget(parent), resources_(std::move(resources)) {
    setFixedSize(size, size);
}

void AppMark::paint(QPainter& painter, const QRectF& square, const std::filesystem::path& resources) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QImage image;
    const std::filesystem::path brand = resources / brandFile;
    // With an error code the file test returns false on failure instead of throwing in the middle
    // of painting.
    std::error_code missing;
    // Asking the image reader about a file that is not there would load
    // every image format plugin to find out.
    if (!resources.empty() && std::filesystem::is_regular_file(brand, missing)) {
        QImageReader reader(QString::fromStdString(brand.string()));
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
        // Decodes at device pixels to stay sharp: a 32 unit square at a ratio of 2 is read as 64 x
        // 64 and drawn back into 32 units.
        reader.setScaledSize((square.size() * ratio).toSize());
        image = reader.read();
    }
    // A null image covers both a file that is absent and one that cannot be decoded.
    if (!image.isNull()) {
        painter.drawImage(square, image);
    } else {
        // The proportions follow the width: at 100 the corner radius is 24 and the symbol is 52
        // wide, 24 in from each side.
        const double size = square.width();
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::accent);
        painter.drawRoundedRect(square, 0.24 * size, 0.24 * size);
        const double glyph = 0.52 * size;
        Symbols::paint(painter, "square.stack.3d.up.fill",
                       QRectF(square.center().x() - glyph / 2, square.center().y() - glyph / 2, glyph, glyph),
                       Theme::background);
    }
    painter.restore();
}

void AppMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), resources_);
}

}  // namespace kestrel::ui
