#pragma once
// A machine's run state as a dot and its display text in a faint capsule.
// The dot takes the accent colour only while the machine runs.
#include <QWidget>

#include "library/run_state.h"

namespace kestrel::ui {

class StatePill : public QWidget {
    Q_OBJECT

public:
    explicit StatePill(RunState state = RunState::stopped, QWidget* parent = nullptr);

    RunState state() const { return state_; }
    void setState(RunState state);

    static QString label(RunState state);
    static QColor dotColour(RunState state);
    static QSize size(RunState state);
    // Draws the pill with its top-left corner at the point.
    static void paint(QPainter& painter, QPointF topLeft, RunState state);

    QSize sizeHint() const override { return size(state_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RunState state_;
};

}  // namespace kestrel::ui
