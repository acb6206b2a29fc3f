#pragma once
// The detail's "Persistence" tab: what survives where (the disk always, RAM
// only in a saved session), clearing a saved session, and moving the whole
// machine to the Trash.
#include <QWidget>

class QPushButton;

namespace kestrel::ui {

class InfoRows;

class MachinePersistenceTab : public QWidget {
    Q_OBJECT

public:
    explicit MachinePersistenceTab(QWidget* parent = nullptr);

    void show(bool hasSession, bool inactive);

signals:
    void clearRequested();
    void removeRequested();

private:
    InfoRows* rows_;
    QPushButton* clear_;
    QPushButton* remove_;
};

}  // namespace kestrel::ui
