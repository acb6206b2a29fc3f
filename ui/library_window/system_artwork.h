#pragma once
// The decorative stack of three system windows on the overview: one card
// per guest system, turned and moved by its place in the stack.
#include <QWidget>

namespace kestrel::ui {

class SystemArtwork : public QWidget {
    Q_OBJECT

public:
    static constexpr int frameWidth = 235, frameHeight = 185;

    explicit SystemArtwork(QWidget* parent = nullptr);

    // The artwork centred in a frame of the size above; it has no inputs, so
    // it is drawn once per pixel ratio.
    static QPixmap picture(qreal devicePixelRatio);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrel::ui
