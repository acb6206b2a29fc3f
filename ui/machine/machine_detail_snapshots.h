#pragma once
// The detail's "Snapshots" tab: "Take snapshot", what a snapshot keeps, and
// the machine's snapshots as the store lists them, each with its size on
// disk, "Restore…" and "Delete…", and what they occupy together.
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

    void show(const MachineStore& store, const UUID& machineID, std::int64_t revision, bool inactive);

    // As every date is shown (library/date_text.h).
    static QString dateTime(Date date);

signals:
    void snapshotRequested();
    void restoreRequested(const MachineSnapshot& snapshot);
    void deleteRequested(const MachineSnapshot& snapshot);

private:
    void rebuild(const MachineStore& store, const std::vector<MachineSnapshot>& snapshots);

    QPushButton* take_;
    QLabel* empty_;
    QLabel* total_;
    QVBoxLayout* list_;
    std::vector<QPushButton*> rowButtons_;
    std::optional<std::int64_t> shownRevision_;
};

}  // namespace kestrel::ui
