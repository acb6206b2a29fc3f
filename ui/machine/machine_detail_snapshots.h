#pragma once
// The detail's "Snapshots" tab: "Take snapshot", what a snapshot keeps, and
// the machine's snapshots as the store lists them, each with its size on
// disk, "Restore…" and "Delete…", and what they occupy together.
// The list is read from the store again whenever the library's revision
// moves (a snapshot taken, a restore done): with the sizes, on a worker
// thread, so that a slow or hung disk never holds up the window; the list
// changes when the answer comes.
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
    // A read of the list is under way.
    bool reading() const { return answered_ != asked_; }

    // One snapshot as read: its size on disk when it could be measured.
    struct Listed {
        MachineSnapshot snapshot;
        std::optional<std::uint64_t> size;
    };

    // As every date is shown (library/date_text.h).
    static QString dateTime(Date date);

signals:
    void snapshotRequested();
    void restoreRequested(const MachineSnapshot& snapshot);
    void deleteRequested(const MachineSnapshot& snapshot);

private:
    void read(const MachineStore& store, const UUID& machineID);
    void rebuild(const std::vector<Listed>& snapshots);

    QPushButton* take_;
    QLabel* empty_;
    QLabel* total_;
    QVBoxLayout* list_;
    std::vector<QPushButton*> rowButtons_;
    std::optional<std::int64_t> shownRevision_;
    bool inactive_ = false;
    int asked_ = 0;
    int answered_ = 0;
};

}  // namespace kestrel::ui
