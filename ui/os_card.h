#pragma once
// A button that offers a new machine of one guest system: its badge, name,
// one-line description and engine line.
#include <QAbstractButton>

#include "core/machine.h"

namespace kestrel::ui {

class OSCard : public QAbstractButton {
    Q_OBJECT

public:
    explicit OSCard(GuestOS os, QWidget* parent = nullptr);

    GuestOS os() const { return os_; }
    static QString engineLine(GuestOS os);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GuestOS os_;
};

}  // namespace kestrel::ui
