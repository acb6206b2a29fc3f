#pragma once
// The window's own controls for a folded title bar: the main menu, minimise,
// maximise or restore, and close.
#include <QWidget>

class QMenu;
class QToolButton;

namespace kestrel::ui {

class WindowButtons : public QWidget {
    Q_OBJECT

public:
    WindowButtons(QMenu* menu, QWidget* window, QWidget* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showMaximizeState();

    QWidget* window_;
    QToolButton* maximize_;
};

}  // namespace kestrel::ui
