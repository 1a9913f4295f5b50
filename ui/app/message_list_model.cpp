/*
 * Turns the controller's chat messages into display rows and applies a new row list using the
 * narrowest model signals it can work out. rowsFor() builds every row afresh, sharing sender and
 * state strings through SharedTexts and finding quoted messages through an ID index over the same
 * list. setRows() matches current rows to new ones by message ID in order. When every current row
 * is found, it updates changed rows in place and inserts the new rows as runs; otherwise it resets
 * the model. The QML lookups and data() read only rows_.
 */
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
    // A message whose own alias expired gets the static empty string. Otherwise the display ID is
    // computed once per temporary sender ID and reused for every later message from that sender.
    const QString& sender(const ChatMessage& message) {
        static const QString none;
        if (message.ownAliasExpired) return none;
        const std::string id = message.temporarySenderId();
        auto found = senders_.find(id);
        if (found == senders_.end()) found = senders_.emplace(id, ControllerView::displayIdOf(text(id))).first;
        return found->second;
    }
    // One QString per distinct state value, converted on first sight.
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
    // One scan decides whether the index is needed at all, so chats without replies skip building
    // it.
    const bool quotes = std::any_of(messages.begin(), messages.end(),
                                    [](const ChatMessage& m) { return m.replyToMessageId.has_value(); });
    if (quotes) {
        byId.reserve(messages.size());
        // emplace keeps the first message for a repeated ID.
        for (const ChatMessage& message : messages) byId.emplace(message.envelope.messageId, &message);
    }
    std::vector<Row> rows;
    rows.reserve(messages.size());
    for (const ChatMessage& message : messages) {
        Row& row = rows.emplace_back();
        row.messageId = message.envelope.messageId;
        // The row stores a copy of the cached string, so equal senders across rows share one.
        row.sender = shared.sender(message);
        row.expiredId = message.ownAliasExpired;
        row.text = message.text;
        row.createdAt = message.createdAt;
        row.state = shared.state(message.state);
        row.readByOthers = message.readByOthers;
        for (const ReactionSummary& reaction : message.reactions) {
            // Each reaction becomes a map with emoji, count and mine keys, the shape the reactions
            // role hands to QML.
            row.reactions.append(QVariantMap{{QStringLiteral("emoji"), text(reaction.emoji)},
                                             {QStringLiteral("count"), static_cast<qlonglong>(reaction.count)},
                                             {QStringLiteral("mine"), reaction.mine}});
        }
        row.isVoice = message.voice.has_value();
        // Non-voice messages get a duration of 0.
        row.voiceDurationMs = message.voice ? message.voice->durationMs : 0;
        if (message.replyToMessageId) {
            row.replyTo = *message.replyToMessageId;
            // A quote of a message not in this list keeps replyTo but leaves replyFound false and
            // the other reply fields empty.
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
    // The common cases: the same messages, maybe changed, with new ones around or between them (new
    // ones at the end; the rest of a chat before its newest messages, shown first). Where each
    // current row stands in the new list, or a reset when they do not all stand in the same order.
    std::vector<std::size_t> at;
    at.reserve(rows_.size());
    // j only moves forward, so a match requires the current rows to appear in the new list in the
    // same relative order. Current [a,b] with new [x,a,y,b,z] gives at = [1,3]. Current [a,b] with
    // new [b,a] finds a at 1, then finds no b after index 2, and ends in a reset.
    for (std::size_t i = 0, j = 0; i < rows_.size(); ++i, ++j) {
        while (j < rows.size() && rows[j].messageId != rows_[i].messageId) ++j;
        // A current row that is missing, or found only earlier in the new list, stops matching and
        // forces a reset.
        if (j == rows.size()) break;
        at.push_back(j);
    }
    if (at.size() != rows_.size()) {
        // countChanged is emitted only when the reset changed the number of rows.
        const bool countMoves = rows.size() != rows_.size();
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        if (countMoves) Q_EMIT countChanged();
        return;
    }
    // Changed rows are updated before any insertion, while index i still names the same row in the
    // model. Each changed row gets its own one-row dataChanged.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows[at[i]] == rows_[i]) continue;
        rows_[i] = rows[at[i]];
        const QModelIndex changed = index(static_cast<int>(i));
        Q_EMIT dataChanged(changed, changed);
    }
    // Same size with every row matched means at[i] == i, so there is nothing to insert.
    if (rows.size() == rows_.size()) return;
    // No current rows: the whole new list goes in as one block. rows is not empty here, because
    // the sizes differ.
    if (rows_.empty()) {
        beginInsertRows({}, 0, static_cast<int>(rows.size()) - 1);
        rows_ = std::move(rows);
        endInsertRows();
        Q_EMIT countChanged();
        return;
    }
    // Each run of new rows goes in before the current row it precedes (from the first run on, so
    // that the rows before a run already stand at their new indexes), then the run after the last.
    std::size_t next = 0;  // the first new row not yet in the model
    // Moves new rows [next, end) into model position next. This position is right because all rows
    // before it already match the first `next` new rows. With at = [1,3] and 5 new rows, it
    // inserts [0,1) at 0, [2,3) at 2 and [4,5) at 4.
    auto insertUpTo = [&](std::size_t end) {
        // An empty run emits no signal.
        if (end == next) return;
        const auto from = static_cast<std::ptrdiff_t>(next);
        const auto to = static_cast<std::ptrdiff_t>(end);
        beginInsertRows({}, static_cast<int>(next), static_cast<int>(end) - 1);
        rows_.insert(rows_.begin() + from, std::make_move_iterator(rows.begin() + from),
                     std::make_move_iterator(rows.begin() + to));
        endInsertRows();
    };
    // Each kept row marks the end of the run before it; next then skips past that kept row.
    for (const std::size_t kept : at) {
        insertUpTo(kept);
        next = kept + 1;
    }
    // Rows after the last kept row form the final run.
    insertUpTo(rows.size());
    Q_EMIT countChanged();
}

int MessageListModel::indexOf(const QString& messageId) const {
    const std::string id = messageId.toStdString();
    // Searches from the newest row back, so with repeated IDs the last row wins.
    for (std::size_t i = rows_.size(); i-- > 0;) {
        if (rows_[i].messageId == id) return static_cast<int>(i);
    }
    return -1;
}

QString MessageListModel::messageIdAt(int row) const {
    // An out-of-range row gives "".
    if (row < 0 || row >= count()) return {};
    return text(rows_[static_cast<std::size_t>(row)].messageId);
}

QVariantMap MessageListModel::preview(const QString& messageId) const {
    const int row = indexOf(messageId);
    // An unknown message gives a map holding only found = false.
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
    // An invalid or out-of-range index gives an empty value.
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case MessageIdRole: return text(row.messageId);
    case SenderRole: return row.sender;
    case ExpiredIdRole: return row.expiredId;
    // The display role falls through to the text role. The text is converted from UTF-8 on each
    // request rather than stored as a QString.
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

// These names are the properties a QML delegate reads for each role.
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
