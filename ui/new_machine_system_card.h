#pragma once
// One guest system in the new-machine sheet's row of cards: its symbol and
// name, highlighted while it is the chosen system.
#include <QAbstractButton>

#include "core/machine.h"

namespace kestrel::ui {

class SystemCard : public QAbstractButton {
    Q_OBJECT

public:
    // Named "systemCard-<raw value>"; checked while its system is chosen.
    explicit SystemCard(GuestOS os, QWidget* parent = nullptr);

    GuestOS os() const { return os_; }

    QSize sizeHint() const override { return QSize(180, 76); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GuestOS os_;
};

}  // namespace kestrel::ui
