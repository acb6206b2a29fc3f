/*
 * Keeps a copied row for each machine and brings the copies in line with the library when its list
 * changes. listChanged works out the smallest kind of change per row and announces it, so views
 * can follow without a reset. The run state is not copied: data asks the library for it, and
 * machineChanged just tells views to ask again. The selection is set from outside and served as a
 * role.
 */
#include "ui/library_window/machine_list_model.h"

#include <algorithm>
#include <utility>

namespace kestrel::ui {

MachineListModel::MachineListModel(VMLibrary& library, QObject* parent)
    : QAbstractListModel(parent), library_(&library) {
    // No begin and end calls are needed here, as no view can be attached before the constructor
    // returns.
    for (const auto& machine : library.machines()) rows_.push_back(rowOf(machine));
    connect(&library, &VMLibrary::listChanged, this, &MachineListModel::listChanged);
    connect(&library, &VMLibrary::machineChanged, this, &MachineListModel::machineChanged);
}

QString MachineListModel::sizes(const Machine& machine) {
    return QStringLiteral("%1 cores \u00B7 %2 GB memory \u00B7 %3 GB disk")
        .arg(machine.cpuCount)
        .arg(machine.memoryGiB)
        .arg(machine.diskGiB);
}

MachineListModel::Row MachineListModel::rowOf(const Machine& machine) {
    const std::string idText = machine.id.text();
    return Row{machine.id, QString::fromLatin1(idText.data(), qsizetype(idText.size())),
               QString::fromStdString(machine.name), sizes(machine), machine.os};
}

int MachineListModel::rowOf(const UUID& id) const {
    // Gives -1 for an id that has no row; callers test for it before they make an index.
    const auto found = std::ranges::find(rows_, id, &Row::id);
    return found == rows_.end() ? -1 : static_cast<int>(found - rows_.begin());
}

// Rows the library no longer lists go, new ones come in at their place, and
// an edited row changes in place: views keep their selection and scroll
// position, which a reset would lose.
void MachineListModel::listChanged() {
    if (!library_) return;
    const auto& machines = library_->machines();
    const auto listed = [&machines](const UUID& id) {
        return std::ranges::any_of(machines, [&id](const Machine& machine) { return machine.id == id; });
    };
    // Going from the last row to the first, an erase does not shift the rows still to be checked.
    for (int row = rowCount() - 1; row >= 0; --row) {
        if (listed(rows_[static_cast<std::size_t>(row)].id)) continue;
        beginRemoveRows({}, row, row);
        rows_.erase(rows_.begin() + row);
        endRemoveRows();
    }
    // After each step the rows up to position match the library, given that ids are distinct. A
    // known row found elsewhere therefore lies further down, and moves go upwards. Example: rows A
    // B C against C A B. At 0, C is found at 2 and moved up, giving C A B; A and B are then in
    // place.
    for (std::size_t position = 0; position < machines.size(); ++position) {
        Row fresh = rowOf(machines[position]);
        const int at = rowOf(fresh.id);
        if (at == static_cast<int>(position)) {
            Row& shown = rows_[position];
            // An unchanged row sends no signal. idText is not compared because it follows from the
            // id, which already matched.
            if (shown.name == fresh.name && shown.sizes == fresh.sizes && shown.os == fresh.os) continue;
            shown = std::move(fresh);
            emit dataChanged(index(at), index(at));
        } else if (at < 0) {
            const int row = static_cast<int>(position);
            beginInsertRows({}, row, row);
            // position is at most the number of rows, since those before it are already in place,
            // so the insert stays in range.
            rows_.insert(rows_.begin() + row, std::move(fresh));
            endInsertRows();
        } else {
            // The library's order changed, which only a re-read of the
            // store does: the row moves to its new place.
            beginMoveRows({}, at, at, {}, static_cast<int>(position));
            rows_.erase(rows_.begin() + at);
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(position), std::move(fresh));
            endMoveRows();
            // The moved row may have been edited as well, and a move alone does not make views
            // read its data again.
            emit dataChanged(index(static_cast<int>(position)), index(static_cast<int>(position)));
        }
    }
}

// Rows show the run state, never the progress.
void MachineListModel::machineChanged(const UUID& id, MachineChange what) {
    if (what != MachineChange::state) return;
    if (const int row = rowOf(id); row >= 0) emit dataChanged(index(row), index(row), {StateRole});
}

void MachineListModel::setSelected(std::optional<UUID> id) {
    // The new selection is stored before the signals, since views answer them by asking for
    // SelectedRole. Both the old row and the new one have to repaint.
    const std::optional<UUID> before = std::exchange(selected_, id);
    for (const auto& changed : {before, id}) {
        if (!changed) continue;
        if (const int row = rowOf(*changed); row >= 0) emit dataChanged(index(row), index(row), {SelectedRole});
    }
}

int MachineListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MachineListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
        // Rows and cards cut a long name; the whole name is a hover away.
        case Qt::ToolTipRole:
            return row.name;
        case IdRole:
            return row.idText;
        case SystemRole:
            return static_cast<int>(row.os);
        case StateRole:
            // library_ turns null when the library is destroyed; rows still on screen then read as
            // stopped.
            return static_cast<int>(library_ ? library_->state(row.id) : RunState::stopped);
        case SelectedRole:
            return selected_ == row.id;
        case SizesRole:
            return row.sizes;
        default:
            return {};
    }
}

QHash<int, QByteArray> MachineListModel::roleNames() const {
    // Starts from Qt's own names so that the standard roles keep theirs.
    auto names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(SystemRole, "system");
    names.insert(StateRole, "state");
    names.insert(SelectedRole, "selected");
    names.insert(SizesRole, "sizes");
    return names;
}

}  // namespace kestrel::ui
