#pragma once
// A prominent button: a symbol and a title in the background colour on an
// accent capsule.
#include <QAbstractButton>

namespace kestrel::ui {

class CapsuleButton : public QAbstractButton {
    Q_OBJECT

public:
    CapsuleButton(QString symbol, const QString& title, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
};

}  // namespace kestrel::ui
