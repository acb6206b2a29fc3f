#pragma once
// A dimmed veil with "Paused" over a paused guest's display: the last frame
// stays visible beneath it, so that a still picture is not taken for a hung
// machine. It covers its parent and lets the pointer through.
#include <QWidget>

namespace kestrel::ui {

class PausedOverlay : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* text = "Paused";

    explicit PausedOverlay(QWidget* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrel::ui
