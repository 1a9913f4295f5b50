/*
 * Keeps a process-wide registry of licence entries that registerEmojiLicenses() fills once. Each
 * LicenseModel copies the registry when it is built, so models must be built after registration to
 * list the entries. The text of an entry is read from its resource only when text() asks for that
 * row.
 */
#include "ui/app/license_model.h"

#include <QFile>

namespace hushwren {

namespace {

// A function-local static shared by registered() and every model's constructor.
std::vector<LicenseEntry>& registry() {
    static std::vector<LicenseEntry> entries;
    return entries;
}

}  // namespace

void LicenseModel::registerEmojiLicenses() {
    // The static flag makes every call after the first a no-op, so entries are never added twice.
    static bool registered = false;
    if (registered) return;
    registered = true;
    const QString base = QStringLiteral(":/Hushwren/assets/emojis/licenses/");
    const std::pair<const char*, const char*> entries[] = {
        {"Twemoji graphics — CC BY 4.0", "LICENSE-TWEMOJI-GRAPHICS.txt"},
        {"Twemoji code — MIT", "LICENSE-TWEMOJI-CODE.txt"},
        {"Unicode emoji data", "LICENSE-UNICODE.txt"},
        {"Unicode CLDR annotations", "LICENSE-CLDR.txt"},
        {"Emoji attribution and source versions", "NOTICE.txt"},
    };
    for (const auto& [package, file] : entries) {
        // Each entry's resource is the licence folder path followed by its file name.
        registry().push_back({QString::fromUtf8(package), base + QString::fromUtf8(file)});
    }
}

// Returns a copy; changing it does not change the registry.
std::vector<LicenseEntry> LicenseModel::registered() { return registry(); }

// The copy is taken here, so a model built before registration has no rows.
LicenseModel::LicenseModel(QObject* parent) : QAbstractListModel(parent), entries_(registry()) {}

int LicenseModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant LicenseModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    // The display role and the package role both give the package name; any other role gives an
    // empty value.
    if (role == PackageRole || role == Qt::DisplayRole) return entries_[static_cast<std::size_t>(index.row())].package;
    return {};
}

QHash<int, QByteArray> LicenseModel::roleNames() const { return {{PackageRole, "packageName"}}; }

QString LicenseModel::text(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    QFile file(entries_[static_cast<std::size_t>(row)].resource);
    // An out-of-range row or a resource that fails to open gives "".
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace hushwren
