/*
 * Refilters the cards as the query changes: setQuery stores the text and invalidates the rows, and
 * the proxy then puts source rows to filterAcceptsRow.
 */
#include "ui/library_window/machine_filter.h"

namespace kestrel::ui {

MachineFilter::MachineFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    // Only the name decides; state and selection changes pass straight on.
    setFilterRole(Qt::DisplayRole);
    // A renamed machine is tested again at once, without a new query.
    setDynamicSortFilter(true);
}

void MachineFilter::setQuery(const QString& query) {
    if (query == query_) return;
    query_ = query;
    invalidateRowsFilter();
}

bool MachineFilter::passes(const QString& name, const QString& query) {
    return query.isEmpty() || name.contains(query, Qt::CaseInsensitive);
}

bool MachineFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    return passes(sourceModel()->index(sourceRow, 0, sourceParent).data(Qt::DisplayRole).toString(), query_);
}

}  // namespace kestrel::ui
