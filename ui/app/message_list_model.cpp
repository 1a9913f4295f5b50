#include "ui/app/message_list_model.h"

#include <algorithm>

#include "ui/app/controller_view.h"

namespace hushwren {

namespace {

QString shownSender(const ChatMessage& message) {
    if (message.ownAliasExpired) return {};
    return ControllerView::displayIdOf(QString::fromStdString(message.temporarySenderId()));
}

}  // namespace

std::vector<MessageListModel::Row> MessageListModel::rowsFor(const std::vector<ChatMessage>& messages) {
    std::unordered_map<std::string, const ChatMessage*> byId;
    byId.reserve(messages.size());
    for (const ChatMessage& message : messages) byId.emplace(message.envelope.messageId, &message);
    std::vector<Row> rows;
    rows.reserve(messages.size());
    for (const ChatMessage& message : messages) {
        Row row;
        row.messageId = message.envelope.messageId;
        row.sender = shownSender(message);
        row.expiredId = message.ownAliasExpired;
        row.text = QString::fromStdString(message.text);
        row.createdAt = message.createdAt;
        row.state = QString::fromStdString(message.state);
        row.readByOthers = message.readByOthers;
        for (const ReactionSummary& reaction : message.reactions) {
            row.reactions.append(QVariantMap{{QStringLiteral("emoji"), QString::fromStdString(reaction.emoji)},
                                             {QStringLiteral("count"), static_cast<qlonglong>(reaction.count)},
                                             {QStringLiteral("mine"), reaction.mine}});
        }
        row.isVoice = message.voice.has_value();
        row.voiceDurationMs = message.voice ? message.voice->durationMs : 0;
        if (message.replyToMessageId) {
            row.replyTo = QString::fromStdString(*message.replyToMessageId);
            if (const auto quoted = byId.find(*message.replyToMessageId); quoted != byId.end()) {
                const ChatMessage& target = *quoted->second;
                row.replyFound = true;
                row.replySender = shownSender(target);
                row.replyExpired = target.ownAliasExpired;
                row.replyText = QString::fromStdString(target.text);
                row.replyIsVoice = target.voice.has_value();
            }
        }
        rows.push_back(std::move(row));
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
        for (std::size_t i = shared; i < rows.size(); ++i) rows_.push_back(std::move(rows[i]));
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
    return QString::fromStdString(rows_[static_cast<std::size_t>(row)].messageId);
}

QVariantMap MessageListModel::preview(const QString& messageId) const {
    const int row = indexOf(messageId);
    if (row < 0) return {{QStringLiteral("found"), false}};
    const Row& r = rows_[static_cast<std::size_t>(row)];
    return {{QStringLiteral("found"), true},
            {QStringLiteral("sender"), r.sender},
            {QStringLiteral("expiredId"), r.expiredId},
            {QStringLiteral("text"), r.text},
            {QStringLiteral("isVoice"), r.isVoice}};
}

int MessageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case MessageIdRole: return QString::fromStdString(row.messageId);
    case SenderRole: return row.sender;
    case ExpiredIdRole: return row.expiredId;
    case Qt::DisplayRole:
    case TextRole: return row.text;
    case CreatedAtRole: return row.createdAt;
    case StateRole: return row.state;
    case ReadByOthersRole: return row.readByOthers;
    case ReactionsRole: return row.reactions;
    case IsVoiceRole: return row.isVoice;
    case VoiceDurationRole: return row.voiceDurationMs;
    case ReplyToRole: return row.replyTo;
    case ReplyFoundRole: return row.replyFound;
    case ReplySenderRole: return row.replySender;
    case ReplyExpiredRole: return row.replyExpired;
    case ReplyTextRole: return row.replyText;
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
