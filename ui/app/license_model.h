// LicenseModel: the licence texts shipped with the program, for the licence page — one row per
// package with the resource that holds its text. The emoji artwork's five entries are registered
// once at start (registerEmojiLicenses); the text of an entry is read when the page asks for it.
#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace hushwren {

struct LicenseEntry {
    QString package;
    QString resource;  // ":/…" path of the text
};

class LicenseModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT

public:
    enum Role { PackageRole = Qt::UserRole + 1 };

    explicit LicenseModel(QObject* parent = nullptr);

    // Registers the emoji artwork's licences; only the first call has an effect.
    static void registerEmojiLicenses();
    [[nodiscard]] static std::vector<LicenseEntry> registered();

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    // The text of row `row` ("" when it cannot be read).
    Q_INVOKABLE QString text(int row) const;

private:
    std::vector<LicenseEntry> entries_;
};

}  // namespace hushwren
