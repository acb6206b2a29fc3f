#pragma once
// The machine cards' search: a machine passes when the query is empty or
// its name contains the query, ignoring case.
#include <QSortFilterProxyModel>

namespace kestrel::ui {

class MachineFilter : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit MachineFilter(QObject* parent = nullptr);

    const QString& query() const { return query_; }
    void setQuery(const QString& query);

    static bool passes(const QString& name, const QString& query);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString query_;
};

}  // namespace kestrel::ui
