#pragma once
// One guest system in the new-machine sheet's row of cards: its symbol and
// name, highlighted while it is the chosen system. A system that cannot run
// on this host shows why under its name and cannot be chosen.
#include <QAbstractButton>

#include "core/machine.h"

namespace kestrel::ui {

class SystemCard : public QAbstractButton {
    Q_OBJECT

public:
    // Named "systemCard-<raw value>"; checked while its system is chosen.
    explicit SystemCard(GuestOS os, QWidget* parent = nullptr);

    GuestOS os() const { return os_; }
    // Disables the card and shows the note under the name.
    void setNote(const QString& note);
    QString note() const { return note_; }

    QSize sizeHint() const override { return QSize(180, 76); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GuestOS os_;
    QString note_;
};

}  // namespace kestrel::ui
