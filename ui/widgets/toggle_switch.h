#pragma once
// An on/off switch: a capsule track that takes the accent colour when on.
#include <QAbstractButton>

namespace kestrel::ui {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override { return QSize(38, 22); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrel::ui
