#pragma once
// The detail's "Snapshots" tab: "Take snapshot", what a snapshot keeps, and
// the machine's snapshots as the store lists them, each with "Restore…".
// The list is read from the store again whenever the library's revision
// moves (a snapshot taken, a restore done).
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/machine_snapshot.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kestrel {
class MachineStore;
}

namespace kestrel::ui {

class MachineSnapshotsTab : public QWidget {
    Q_OBJECT

public:
    explicit MachineSnapshotsTab(QWidget* parent = nullptr);

    void show(const MachineStore& store, const Uuid& machineID, std::int64_t revision, bool inactive);

    // The locale's short date and time.
    static QString dateTime(Date date);

signals:
    void snapshotRequested();
    void restoreRequested(const MachineSnapshot& snapshot);

private:
    void rebuild(const std::vector<MachineSnapshot>& snapshots);

    QPushButton* take_;
    QLabel* empty_;
    QVBoxLayout* list_;
    std::vector<QPushButton*> restoreButtons_;
    std::optional<std::int64_t> shownRevision_;
};

}  // namespace kestrel::ui
