#pragma once
// Moving and resizing a window whose title bar is folded into its content:
// a press on a drag area (a widget with the property "windowDragArea", not
// on one of its controls) moves the window, a double click maximises or
// restores it, and a press near an edge resizes it. The window system does
// the moving where it can; elsewhere the window follows the pointer.
#include <QObject>
#include <QPoint>

class QWidget;
class QWindow;

namespace kestrel::ui {

class WindowFrame : public QObject {
    Q_OBJECT

public:
    static constexpr int border = 6;

    // Watches the window's native window; call once it exists.
    explicit WindowFrame(QWidget* window);

    static Qt::Edges edgesAt(QPoint position, QSize size);
    static bool isDragArea(QWidget* window, QPoint position);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setEdgeCursor(Qt::Edges edges);

    QWidget* window_;
    Qt::Edges cursorEdges_;
    bool overriding_ = false;
    bool manualMove_ = false;
    QPoint grab_;
};

}  // namespace kestrel::ui
