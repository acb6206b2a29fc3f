#pragma once
// A button that offers a new machine of one guest system: its badge, name,
// one-line description and engine line.
#include <QAbstractButton>

#include "core/host_facts.h"
#include "core/machine.h"

namespace kestrel::ui {

class OSCard : public QAbstractButton {
    Q_OBJECT

public:
    OSCard(GuestOS os, QString engineLine, QWidget* parent = nullptr);

    GuestOS os() const { return os_; }
    QString engineLine() const { return engineLine_; }
    // The architecture a new machine of the system gets on this host and its
    // engine; for macOS where it cannot run, that it needs Apple hardware.
    static QString engineLine(GuestOS os, const HostFacts& host, bool macGuests);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GuestOS os_;
    QString engineLine_;
};

}  // namespace kestrel::ui
