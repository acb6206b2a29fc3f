#pragma once
// The detail's "Overview" tab: processors, memory and disk as tiles, when the
// machine was made and last opened, its installation medium, the link to
// its remote-access service and its notes.
#include <QWidget>

#include "core/date.h"
#include "core/machine.h"

class QLabel;
class QPushButton;

namespace kestrel::ui {

class InfoRows;
class StatView;

class MachineOverviewTab : public QWidget {
    Q_OBJECT

public:
    explicit MachineOverviewTab(QWidget* parent = nullptr);

    void show(const Machine& machine);

    // Abbreviated date and short time in the user's locale ("Dec 15, 2026,
    // 8:13 AM" in American English).
    static QString abbreviatedDateTime(Date date);

signals:
    void connectRequested();

private:
    StatView* processors_;
    StatView* memory_;
    StatView* disk_;
    InfoRows* rows_;
    QPushButton* connect_;
    QLabel* notes_;
};

}  // namespace kestrel::ui
