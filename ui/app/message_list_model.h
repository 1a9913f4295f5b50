// MessageListModel: the open chat's messages as the chat page's list shows them, oldest first —
// one row per message with what its bubble draws (sender, text or voice, time, delivery label,
// reactions, the quoted message). Fed by ChatView after every change of the controller. New
// messages at the end are inserted as rows, changed messages are updated in place, so the list
// keeps its scroll position and only touched bubbles redraw; anything else resets the list.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QVariantList>
#include <QVariantMap>

#include "core/chat_message.h"

namespace hushwren {

class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        SenderRole,          // the shown temporary ID ("" when the sender's own ID expired)
        ExpiredIdRole,       // the device's own message under an earlier temporary ID
        TextRole,
        CreatedAtRole,       // ms since the epoch
        StateRole,           // "pending", "stored", "p2p", "retired", …
        ReadByOthersRole,
        ReactionsRole,       // [{emoji, count, mine}]
        IsVoiceRole,
        VoiceDurationRole,   // ms
        ReplyToRole,         // message ID or ""
        ReplyFoundRole,      // the quoted message is in this chat on this device
        ReplySenderRole,
        ReplyExpiredRole,
        ReplyTextRole,       // "" for a voice message
        ReplyIsVoiceRole,
    };

    // What a row shows; equal rows need no redraw. The texts stay in UTF-8 until a bubble asks for
    // them: a chat of many messages shows a few screens of them, and the list is built anew after
    // every change of the chat. Senders and states repeat and share one string each.
    struct Row {
        std::string messageId;
        QString sender;
        bool expiredId = false;
        std::string text;
        qint64 createdAt = 0;
        QString state;
        bool readByOthers = false;
        QVariantList reactions;
        bool isVoice = false;
        qint64 voiceDurationMs = 0;
        std::string replyTo;
        bool replyFound = false;
        QString replySender;
        bool replyExpired = false;
        std::string replyText;
        bool replyIsVoice = false;
        bool operator==(const Row&) const = default;
    };

    using QAbstractListModel::QAbstractListModel;

    static std::vector<Row> rowsFor(const std::vector<ChatMessage>& messages);
    void setRows(std::vector<Row> rows);

    [[nodiscard]] int count() const { return static_cast<int>(rows_.size()); }
    [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }
    // The row of a message, or -1.
    Q_INVOKABLE int indexOf(const QString& messageId) const;
    Q_INVOKABLE QString messageIdAt(int row) const;
    // What a reply preview shows of a message: {found, sender, expiredId, text, isVoice}.
    Q_INVOKABLE QVariantMap preview(const QString& messageId) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    std::vector<Row> rows_;
};

}  // namespace hushwren
