#pragma once
// A full-width sidebar button: a symbol and a title, on a raised rounded
// background while highlighted.
#include <QAbstractButton>

namespace kestrel::ui {

class SidebarButton : public QAbstractButton {
    Q_OBJECT

public:
    SidebarButton(QString symbol, const QString& title, QWidget* parent = nullptr);

    bool highlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    bool highlighted_ = false;
};

}  // namespace kestrel::ui
