#pragma once
// The library's machines as a list model, for the sidebar and the machine
// cards. Rows follow the library's order. Names, systems and sizes are
// copied when the library's list changes; the run state is read from the
// library when a row is drawn, so a state change only repaints its row. The
// window tells the model which machine it has selected.
#include <QAbstractListModel>
#include <QPointer>
#include <optional>
#include <vector>

#include "core/machine.h"
#include "library/vm_library.h"

namespace kestrel::ui {

class MachineListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,  // the id's text
        SystemRole,                 // GuestOS as int
        StateRole,                  // RunState as int
        SelectedRole,               // bool: the window's selection
        SizesRole,                  // "2 cores · 4 GB memory · 32 GB disk"
    };

    explicit MachineListModel(VMLibrary& library, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const UUID& id(int row) const { return rows_.at(static_cast<std::size_t>(row)).id; }
    static QString sizes(const Machine& machine);
    void setSelected(std::optional<UUID> id);

private:
    struct Row {
        UUID id;
        QString idText, name, sizes;
        GuestOS os;
    };

    static Row rowOf(const Machine& machine);
    int rowOf(const UUID& id) const;
    void listChanged();
    void machineChanged(const UUID& id, MachineChange what);

    QPointer<VMLibrary> library_;
    std::vector<Row> rows_;
    std::optional<UUID> selected_;
};

}  // namespace kestrel::ui
