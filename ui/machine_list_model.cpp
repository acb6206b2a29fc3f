#include "ui/machine_list_model.h"

namespace kestrel::ui {

MachineListModel::MachineListModel(VMLibrary& library, QObject* parent)
    : QAbstractListModel(parent), library_(&library) {
    rebuild();
    connect(&library, &VMLibrary::changed, this, &MachineListModel::libraryChanged);
}

QString MachineListModel::sizes(const Machine& machine) {
    return QStringLiteral("%1 cores \u00B7 %2 GB memory \u00B7 %3 GB disk")
        .arg(machine.cpuCount)
        .arg(machine.memoryGiB)
        .arg(machine.diskGiB);
}

void MachineListModel::rebuild() {
    beginResetModel();
    rows_.clear();
    if (library_) {
        const auto& machines = library_->machines();
        rows_.reserve(machines.size());
        for (const auto& machine : machines) {
            const std::string idText = machine.id.text();
            rows_.push_back(Row{machine.id, QString::fromLatin1(idText.data(), qsizetype(idText.size())),
                                QString::fromStdString(machine.name), sizes(machine), machine.os});
        }
        revision_ = library_->revision();
    }
    endResetModel();
}

void MachineListModel::libraryChanged() {
    if (!library_) return;
    if (library_->revision() != revision_ || library_->machines().size() != rows_.size()) {
        rebuild();
    } else if (!rows_.empty()) {
        emit dataChanged(index(0), index(rowCount() - 1), {StateRole, SelectedRole});
    }
}

int MachineListModel::rowCount(const QModelIndex& parent) const {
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
            return static_cast<int>(library_ ? library_->state(row.id) : RunState::stopped);
        case SelectedRole:
            return library_ && library_->selected() == row.id;
        case SizesRole:
            return row.sizes;
        default:
            return {};
    }
}

QHash<int, QByteArray> MachineListModel::roleNames() const {
    auto names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(SystemRole, "system");
    names.insert(StateRole, "state");
    names.insert(SelectedRole, "selected");
    names.insert(SizesRole, "sizes");
    return names;
}

}  // namespace kestrel::ui
