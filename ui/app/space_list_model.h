// SpaceListModel: a list of chat spaces as the home screen shows them — one row per group, in the
// controller's order, with what a row needs (name, first character, whether this device owns it,
// an unread mark, whether its deletion is running). Owned by ControllerView, which feeds it after
// every change of the controller; rows that stay the same are updated in place, so that the list
// keeps its scroll position and any row that is being swiped.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <QAbstractListModel>

#include "core/group.h"

namespace hushwren {

class SpaceListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        StorageIdRole = Qt::UserRole + 1,
        GroupIdRole,
        NameRole,
        ServerRole,
        InitialRole,
        OwnedRole,
        UnseenRole,
        BusyRole,
    };

    struct Row {
        std::string storageId;
        std::string groupId;
        std::string name;
        std::string server;
        bool owned = false;
        bool unseen = false;
        bool busy = false;
        bool operator==(const Row&) const = default;
    };

    using QAbstractListModel::QAbstractListModel;

    // Rows for these groups; `ownDeviceId` marks owned groups.
    static std::vector<Row> rowsFor(const std::vector<Group>& groups, const std::string& ownDeviceId,
                                    const std::set<std::string>& unseenGroupIds,
                                    const std::set<std::string>& busyStorageIds);
    void setRows(std::vector<Row> rows);
    [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }
    [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // The first user-perceived character of a name ("" for an empty name).
    static QString firstGrapheme(const QString& name);

Q_SIGNALS:
    void countChanged();

private:
    std::vector<Row> rows_;
};

}  // namespace hushwren
