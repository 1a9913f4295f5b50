/*
 * Shows the spaces as a list model for QML. rowsFor turns groups into rows, using the device ID
 * and the sets of unseen and busy IDs. setRows swaps the rows in: it resets the model when the
 * sequence of storage IDs changes, and otherwise signals only the rows that differ. data and
 * roleNames serve each row's fields by role.
 */
#include "ui/app/space_list_model.h"

#include <QTextBoundaryFinder>

namespace hushwren {

std::vector<SpaceListModel::Row> SpaceListModel::rowsFor(const std::vector<Group>& groups,
                                                         const std::string& ownDeviceId,
                                                         const std::set<std::string>& unseenGroupIds,
                                                         const std::set<std::string>& busyStorageIds) {
    std::vector<Row> rows;
    rows.reserve(groups.size());
    for (const Group& group : groups) {
        Row row;
        row.storageId = group.storageId();
        row.groupId = group.groupId;
        row.name = group.name;
        row.server = group.server;
        // An empty device ID owns nothing, even a group whose ownerId is also empty.
        row.owned = !ownDeviceId.empty() && group.ownerId == ownDeviceId;
        // unseen is looked up by groupId, while busy is looked up by storageId.
        row.unseen = unseenGroupIds.contains(group.groupId);
        row.busy = busyStorageIds.contains(row.storageId);
        rows.push_back(std::move(row));
    }
    return rows;
}

void SpaceListModel::setRows(std::vector<Row> rows) {
    // Rows are identified by storageId. The same IDs in the same order are updated in place, so
    // QML delegates survive. Any other change resets the model.
    const bool sameRows = rows.size() == rows_.size() &&
                          std::equal(rows.begin(), rows.end(), rows_.begin(),
                                     [](const Row& a, const Row& b) { return a.storageId == b.storageId; });
    if (!sameRows) {
        // A reorder that keeps the count resets the model but does not emit countChanged.
        const bool countMoves = rows.size() != rows_.size();
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        if (countMoves) Q_EMIT countChanged();
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Relies on Row's equality, so unchanged rows emit nothing.
        if (rows[i] == rows_[i]) continue;
        rows_[i] = std::move(rows[i]);
        const QModelIndex at = index(static_cast<int>(i));
        Q_EMIT dataChanged(at, at);
    }
}

int SpaceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant SpaceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case StorageIdRole: return QString::fromStdString(row.storageId);
    case GroupIdRole: return QString::fromStdString(row.groupId);
    // The display role shares the name.
    case Qt::DisplayRole:
    case NameRole: return QString::fromStdString(row.name);
    case ServerRole: return QString::fromStdString(row.server);
    case InitialRole: return firstGrapheme(QString::fromStdString(row.name));
    case OwnedRole: return row.owned;
    case UnseenRole: return row.unseen;
    case BusyRole: return row.busy;
    default: return {};
    }
}

QHash<int, QByteArray> SpaceListModel::roleNames() const {
    return {{StorageIdRole, "storageId"}, {GroupIdRole, "groupId"}, {NameRole, "name"},
            {ServerRole, "server"},       {InitialRole, "initial"}, {OwnedRole, "owned"},
            {UnseenRole, "unseen"},       {BusyRole, "busy"}};
}

// Returns the first user-perceived character, so a letter or emoji made of several code units is
// not split. If no boundary after 0 is found, the whole name is returned.
QString SpaceListModel::firstGrapheme(const QString& name) {
    if (name.isEmpty()) return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    return name.left(end > 0 ? end : name.size());
}

}  // namespace hushwren
