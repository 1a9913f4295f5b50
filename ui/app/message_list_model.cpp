#include "ui/app/message_list_model.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "ui/app/controller_view.h"

namespace hushwren {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// One string per distinct sender or state of a list (a chat has few of each).
class SharedTexts {
public:
    const QString& sender(const ChatMessage& message) {
        static const QString none;
        if (message.ownAliasExpired) return none;
        const std::string id = message.temporarySenderId();
        auto found = senders_.find(id);
        if (found == senders_.end()) found = senders_.emplace(id, ControllerView::displayIdOf(text(id))).first;
        return found->second;
    }
    const QString& state(const std::string& value) {
        auto found = states_.find(value);
        if (found == states_.end()) found = states_.emplace(value, text(value)).first;
        return found->second;
    }

private:
    std::unordered_map<std::string, QString> senders_;
    std::unordered_map<std::string, QString> states_;
};

}  // namespace

std::vector<MessageListModel::Row> MessageListModel::rowsFor(const std::vector<ChatMessage>& messages) {
    SharedTexts shared;
    // Quoted messages by ID, made only when some message quotes another.
    std::unordered_map<std::string_view, const ChatMessage*> byId;
    const bool quotes = std::any_of(messages.begin(), messages.end(),
                                    [](const ChatMessage& m) { return m.replyToMessageId.has_value(); });
    if (quotes) {
        byId.reserve(messages.size());
        for (const ChatMessage& message : messages) byId.emplace(message.envelope.messageId, &message);
    }
    std::vector<Row> rows;
    rows.reserve(messages.size());
    for (const ChatMessage& message : messages) {
        Row& row = rows.emplace_back();
        row.messageId = message.envelope.messageId;
        row.sender = shared.sender(message);
        row.expiredId = message.ownAliasExpired;
        row.text = message.text;
        row.createdAt = message.createdAt;
        row.state = shared.state(message.state);
        row.readByOthers = message.readByOthers;
        for (const ReactionSummary& reaction : message.reactions) {
            row.reactions.append(QVariantMap{{QStringLiteral("emoji"), text(reaction.emoji)},
                                             {QStringLiteral("count"), static_cast<qlonglong>(reaction.count)},
                                             {QStringLiteral("mine"), reaction.mine}});
        }
        row.isVoice = message.voice.has_value();
        row.voiceDurationMs = message.voice ? message.voice->durationMs : 0;
        if (message.replyToMessageId) {
            row.replyTo = *message.replyToMessageId;
            if (const auto quoted = byId.find(*message.replyToMessageId); quoted != byId.end()) {
                const ChatMessage& target = *quoted->second;
                row.replyFound = true;
                row.replySender = shared.sender(target);
                row.replyExpired = target.ownAliasExpired;
                row.replyText = target.text;
                row.replyIsVoice = target.voice.has_value();
            }
        }
    }
    return rows;
}

void MessageListModel::setRows(std::vector<Row> rows) {
    // The common case: the same messages, maybe changed, maybe with new ones at the end.
    const std::size_t shared = std::min(rows.size(), rows_.size());
    const bool samePrefix = rows.size() >= rows_.size() &&
                            std::equal(rows_.begin(), rows_.end(), rows.begin(),
                                       [](const Row& a, const Row& b) { return a.messageId == b.messageId; });
    if (!samePrefix) {
        const bool countMoves = rows.size() != rows_.size();
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        if (countMoves) Q_EMIT countChanged();
        return;
    }
    for (std::size_t i = 0; i < shared; ++i) {
        if (rows[i] == rows_[i]) continue;
        rows_[i] = rows[i];
        const QModelIndex at = index(static_cast<int>(i));
        Q_EMIT dataChanged(at, at);
    }
    if (rows.size() > shared) {
        beginInsertRows({}, static_cast<int>(shared), static_cast<int>(rows.size()) - 1);
        if (rows_.empty()) {
            rows_ = std::move(rows);
        } else {
            rows_.reserve(rows.size());
            for (std::size_t i = shared; i < rows.size(); ++i) rows_.push_back(std::move(rows[i]));
        }
        endInsertRows();
        Q_EMIT countChanged();
    }
}

int MessageListModel::indexOf(const QString& messageId) const {
    const std::string id = messageId.toStdString();
    for (std::size_t i = rows_.size(); i-- > 0;) {
        if (rows_[i].messageId == id) return static_cast<int>(i);
    }
    return -1;
}

QString MessageListModel::messageIdAt(int row) const {
    if (row < 0 || row >= count()) return {};
    return text(rows_[static_cast<std::size_t>(row)].messageId);
}

QVariantMap MessageListModel::preview(const QString& messageId) const {
    const int row = indexOf(messageId);
    if (row < 0) return {{QStringLiteral("found"), false}};
    const Row& r = rows_[static_cast<std::size_t>(row)];
    return {{QStringLiteral("found"), true},
            {QStringLiteral("sender"), r.sender},
            {QStringLiteral("expiredId"), r.expiredId},
            {QStringLiteral("text"), text(r.text)},
            {QStringLiteral("isVoice"), r.isVoice}};
}

int MessageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case MessageIdRole: return text(row.messageId);
    case SenderRole: return row.sender;
    case ExpiredIdRole: return row.expiredId;
    case Qt::DisplayRole:
    case TextRole: return text(row.text);
    case CreatedAtRole: return row.createdAt;
    case StateRole: return row.state;
    case ReadByOthersRole: return row.readByOthers;
    case ReactionsRole: return row.reactions;
    case IsVoiceRole: return row.isVoice;
    case VoiceDurationRole: return row.voiceDurationMs;
    case ReplyToRole: return text(row.replyTo);
    case ReplyFoundRole: return row.replyFound;
    case ReplySenderRole: return row.replySender;
    case ReplyExpiredRole: return row.replyExpired;
    case ReplyTextRole: return text(row.replyText);
    case ReplyIsVoiceRole: return row.replyIsVoice;
    default: return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
    return {{MessageIdRole, "messageId"},     {SenderRole, "sender"},
            {ExpiredIdRole, "expiredId"},     {TextRole, "text"},
            {CreatedAtRole, "createdAt"},     {StateRole, "state"},
            {ReadByOthersRole, "readByOthers"}, {ReactionsRole, "reactions"},
            {IsVoiceRole, "isVoice"},         {VoiceDurationRole, "voiceDurationMs"},
            {ReplyToRole, "replyTo"},         {ReplyFoundRole, "replyFound"},
            {ReplySenderRole, "replySender"}, {ReplyExpiredRole, "replyExpired"},
            {ReplyTextRole, "replyText"},     {ReplyIsVoiceRole, "replyIsVoice"}};
}

}  // namespace hushwren
