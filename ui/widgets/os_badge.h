#pragma once
// A guest system's symbol in its colour on a faintly tinted rounded tile.
#include <QWidget>

#include "core/machine.h"

namespace kestrel::ui {

class OSBadge : public QWidget {
    Q_OBJECT

public:
    OSBadge(GuestOS os, int size, QWidget* parent = nullptr);

    GuestOS os() const { return os_; }
    void setOS(GuestOS os);

    static double cornerRadius(double size) { return 0.27 * size; }
    static double symbolSize(double size) { return 0.43 * size; }
    // Draws the badge into the square.
    static void paint(QPainter& painter, const QRectF& square, GuestOS os);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GuestOS os_;
};

}  // namespace kestrel::ui
