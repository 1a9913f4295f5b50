// EmojiPickerModel: the emoji picker's grid — the catalog's entries, in catalog order, narrowed to
// one category and to a search text. The search text is trimmed and lower-cased; an entry matches
// when the lower-cased "emoji Chinese-name English-name category search-text" contains it (so both
// languages' names and keywords are found). The lower-cased keys are made once per process; each
// change of the filter changes the rows (in place where both lists have a row, then removes or
// adds the rest) and emits `filtered`, after which the picker's grid goes back to its top. Created by ReactionPicker (one per picker); on the UI thread.
#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace hushwren {

class EmojiPickerModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // What was typed; read back trimmed and lower-cased.
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // The selected category as stored ("表情与情感" …); "" for all. Writing "all" selects all.
    Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY categoryChanged)
    // Whether the "name" role gives English names.
    Q_PROPERTY(bool english READ english WRITE setEnglish NOTIFY englishChanged)
    Q_PROPERTY(int count READ count NOTIFY filtered)
    // The categories in picker order: {"key": stored label, "zh": label, "en": English label}.
    Q_PROPERTY(QVariantList categories READ categories CONSTANT)

public:
    enum Role {
        EmojiRole = Qt::UserRole + 1,
        NameRole,      // in the language of `english`
        ArtworkRole,   // file URL of the picture, "" when there is no artwork folder
        CategoryRole,  // as stored
    };

    explicit EmojiPickerModel(QObject* parent = nullptr);

    [[nodiscard]] QString searchText() const { return search_; }
    void setSearchText(const QString& text);
    [[nodiscard]] QString category() const { return category_; }
    void setCategory(const QString& category);
    [[nodiscard]] bool english() const { return english_; }
    void setEnglish(bool english);
    [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
    [[nodiscard]] static QVariantList categories();

    // The shown emoji, in order.
    [[nodiscard]] QStringList emojis() const;
    // The emoji shown in row `row`; "" outside the rows.
    Q_INVOKABLE QString emojiAt(int row) const;
    // The English label of a stored category; the stored label itself when it is none of the nine.
    Q_INVOKABLE static QString categoryLabel(const QString& category, bool english);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void searchTextChanged();
    void categoryChanged();
    void englishChanged();
    // The rows were replaced after a change of the search text or the category.
    void filtered();

private:
    void refilter();

    QString search_;
    QString category_;
    bool english_ = false;
    QString artworkDirectory_;
    std::vector<int> rows_;  // catalog positions
};

}  // namespace hushwren
