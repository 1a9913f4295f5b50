/*
 * Turns ChatController state into what the CLI prints, either as readable text or as one JSON
 * value per line, and resolves message references typed by the user. The print functions and
 * lookups read the controller's current lists and hold no state of their own. MessageWatcher
 * serves `listen`: start takes a silent baseline scan, then rescans on every stateChanged signal.
 * Its sets remember which messages, reaction lists, read receipts and group notices were already
 * reported, so each is printed only once. Engine sentences pass through systemText so they appear
 * in the user's language.
 */
#include "cli/hushwren-cli/cli_output.h"

#include <iostream>

#include <QDateTime>
#include <QLocale>

#include "core/temporary_id.h"
#include "engine/chat_controller.h"
#include "engine/system_text.h"
#include "cli/hushwren-cli/cli_app.h"

namespace hushwren::cli {

namespace {

// Formats in the local time zone to minute precision, so two messages sent within the same minute
// show the same time.
std::string timeText(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

// Flushes after each line so a script reading a pipe gets every JSON value as soon as it is
// printed.
void printLine(const Json& json) { std::cout << dumpJson(json) << "\n" << std::flush; }

// Each reaction adds a space, the emoji and its count, plus "*" when this device reacted; a count
// of 3 that includes our own reaction ends in "3*". An empty list yields "".
std::string reactionsText(const std::vector<ReactionSummary>& reactions) {
    std::string text;
    for (const auto& r : reactions) {
        text += " " + r.emoji + std::to_string(r.count);
        if (r.mine) text += "*";
    }
    return text;
}

}  // namespace

// The language is read only once per process, so a locale change while the program runs is not
// picked up.
QString systemText(const std::string& sentence) {
    // English unless the system's language is Chinese.
    static const bool english = QLocale::system().language() != QLocale::Chinese;
    return translateSystemText(QString::fromStdString(sentence), english);
}

// "own" compares the envelope's sender with this device's ID. The "voice" and "replyTo" keys are
// added only when the message has them, so consumers must treat them as optional.
Json messageJson(const ChatController& controller, const ChatMessage& message) {
    Json reactions = Json::array();
    for (const auto& r : message.reactions) reactions.push_back(Json{{"emoji", r.emoji}, {"count", r.count}, {"mine", r.mine}});
    Json json{{"messageId", message.envelope.messageId},
              {"sender", message.temporarySenderId()},
              {"own", message.envelope.senderId == controller.identity().deviceId},
              {"createdAt", message.createdAt},
              {"state", message.state},
              {"text", message.text},
              {"reactions", reactions},
              {"readByOthers", message.readByOthers}};
    if (message.voice) json["voice"] = message.voice->toJson();
    if (message.replyToMessageId) json["replyTo"] = *message.replyToMessageId;
    return json;
}

// `where` describes the secret backend; any kind other than SecretService or File is reported as
// "memory".
void printStatus(const ChatController& controller, const SecretLocation& secrets, bool json) {
    const bool allowed = controller.participationAllowed();
    std::string where = secrets.kind == SecretBackendKind::SecretService ? "the desktop keyring"
                        : secrets.kind == SecretBackendKind::File    ? "an owner-only file (" + secrets.detail + ")"
                                                                     : "memory";
    // In JSON, "status" is null when the controller reports no error, and otherwise holds the
    // translated sentence.
    if (json) {
        printLine(Json{{"service", controller.server()},
                       {"deviceId", controller.identity().deviceId},
                       {"temporaryId", controller.displayName()},
                       {"messagesPerId", controller.aliasRotationLimit()},
                       {"online", controller.online()},
                       {"participationAllowed", allowed},
                       {"groups", controller.groups().size()},
                       {"leftGroups", controller.leftGroups().size()},
                       {"pendingLeaves", controller.pendingGroupLeaveCount()},
                       {"status", controller.error() ? Json(systemText(*controller.error()).toStdString()) : Json()},
                       {"secrets", where}});
        return;
    }
    // An empty server string means no service has been configured yet, so the user is pointed to
    // the connect subcommand.
    std::cout << "Service:         " << (controller.server().empty() ? "(none; use \"connect\")" : controller.server())
              << "\n"
              << "Device ID:       " << controller.identity().deviceId << "\n"
              << "Temporary ID:    " << controller.displayName() << " (changes after every "
              << controller.aliasRotationLimit() << (controller.aliasRotationLimit() == 1 ? " message)" : " messages)")
              << "\n"
              << "Connection:      " << (controller.online() ? "online" : "offline") << "\n"
              << "Participation:   " << (allowed ? "allowed" : "not allowed") << "\n"
              << "Chat spaces:     " << controller.groups().size() << " (" << controller.leftGroups().size()
              << " left)\n";
    if (controller.pendingGroupLeaveCount() > 0) {
        std::cout << "Pending leaves:  " << controller.pendingGroupLeaveCount() << "\n";
    }
    if (controller.error()) std::cout << "Status:          " << systemText(*controller.error()).toStdString() << "\n";
    std::cout << "Secrets kept in: " << where << "\n";
}

void printGroups(const ChatController& controller, bool json) {
    // Shared by the JSON path only: "owner" compares the group's owner with this device, and
    // "unseen" checks the controller's set of groups with unread messages.
    auto entry = [&](const Group& group, bool left) {
        return Json{{"groupId", group.groupId},
                    {"name", group.name},
                    {"owner", group.ownerId == controller.identity().deviceId},
                    {"keyEpoch", group.keyEpoch},
                    {"left", left},
                    {"unseen", controller.unseenGroupIds().contains(group.groupId)}};
    };
    // Active groups are listed before left ones, and the "left" field tells them apart.
    if (json) {
        Json list = Json::array();
        for (const auto& group : controller.groups()) list.push_back(entry(group, false));
        for (const auto& group : controller.leftGroups()) list.push_back(entry(group, true));
        printLine(list);
        return;
    }
    if (controller.groups().empty() && controller.leftGroups().empty()) {
        std::cout << "No chat spaces yet.\n";
        return;
    }
    for (const auto& group : controller.groups()) {
        std::cout << group.groupId << "  " << group.name
                  << (group.ownerId == controller.identity().deviceId ? "  (owner)" : "")
                  << (controller.unseenGroupIds().contains(group.groupId) ? "  (new messages)" : "") << "\n";
    }
    for (const auto& group : controller.leftGroups()) std::cout << group.groupId << "  " << group.name << "  (left)\n";
}

void printMessages(const ChatController& controller, bool json) {
    if (json) {
        Json list = Json::array();
        for (const auto& message : controller.messages()) list.push_back(messageJson(controller, message));
        printLine(list);
        return;
    }
    // Each line shows the time, the first 8 characters of the message ID (enough to type as a
    // findMessage prefix), the sender's temporary ID and either the text or the voice length. The
    // length uses integer seconds, so 2500 ms prints as "2 s".
    for (const auto& message : controller.messages()) {
        const bool own = message.envelope.senderId == controller.identity().deviceId;
        std::cout << timeText(message.createdAt) << "  " << message.envelope.messageId.substr(0, 8) << "  "
                  << message.temporarySenderId() << (own ? " (you)" : "") << ": "
                  << (message.voice ? "[voice " + std::to_string(message.voice->durationMs / 1000) + " s]" : message.text)
                  << reactionsText(message.reactions) << (message.state == "pending" ? "  (waiting to send)" : "")
                  << (own && message.readByOthers ? "  (read)" : "") << "\n";
    }
    // The count is put in front of the engine's sentence before translation.
    if (controller.quarantinedCount() > 0) {
        std::cout << systemText(std::to_string(controller.quarantinedCount()) +
                                " 条消息未通过验证，已隔离；其他消息仍正常显示")
                         .toStdString()
                  << "\n";
    }
}

// An exact ID match returns at once, even if earlier IDs already matched as a prefix. Otherwise a
// reference of 4 or more characters must be the prefix of exactly one ID; "abcd" matching two IDs
// raises UsageError. The reference returned points into the controller's list, so it stays valid
// only while that list is unchanged.
const ChatMessage& findMessage(const ChatController& controller, const QString& reference) {
    const std::string text = reference.toStdString();
    const ChatMessage* found = nullptr;
    int matches = 0;
    for (const auto& message : controller.messages()) {
        if (message.envelope.messageId == text) return message;
        if (text.size() >= 4 && message.envelope.messageId.rfind(text, 0) == 0) {
            found = &message;
            ++matches;
        }
    }
    if (matches == 1) return *found;
    throw UsageError(matches == 0 ? "no message matches " + text : "more than one message matches " + text);
}

// Keeps overwriting while it scans, so the result is the last own message in list order, or ""
// when this device sent none.
std::string lastOwnMessageId(const ChatController& controller) {
    std::string id;
    for (const auto& message : controller.messages()) {
        if (message.envelope.senderId == controller.identity().deviceId) id = message.envelope.messageId;
    }
    return id;
}

std::string messageState(const ChatController& controller, const std::string& messageId) {
    for (const auto& message : controller.messages()) {
        if (message.envelope.messageId == messageId) return message.state;
    }
    return "";
}

bool hasPending(const ChatController& controller) {
    for (const auto& message : controller.messages()) {
        if (message.state == "pending") return true;
    }
    return false;
}

// ---- listen ----

MessageWatcher::MessageWatcher(ChatController& controller, bool json) : controller_(controller), json_(json) {}

// The first scan fills the sets without printing, so only changes after start are reported. Using
// `this` as the connection's context ends the connection when the watcher is destroyed.
void MessageWatcher::start() {
    scan(false);  // what is there already is not news
    QObject::connect(&controller_, &ChatController::stateChanged, this, [this] { scan(true); });
}

// The active group's ID is read anew on every scan; it is empty when no group is open.
void MessageWatcher::scan(bool print) {
    const auto& group = controller_.activeGroup();
    const std::string groupId = group ? group->groupId : std::string();
    for (const auto& message : controller_.messages()) {
        const std::string& id = message.envelope.messageId;
        // insert().second is true only on first sight, so a message is printed at most once.
        // During the baseline scan it is recorded without being printed.
        if (seen_.insert(id).second && print) {
            if (json_) {
                Json line = messageJson(controller_, message);
                line["type"] = "message";
                line["groupId"] = groupId;
                printLine(line);
            } else {
                std::cout << message.temporarySenderId() << ": "
                          << (message.voice ? std::string("[voice]") : message.text) << "\n" << std::flush;
            }
        }
        // operator[] creates an empty entry for a new message. The check below skips the case
        // where both the old and new lists are empty, so new messages without reactions do not
        // print a reaction line.
        auto& known = reactions_[id];
        if (known != message.reactions) {
            if (print && !(known.empty() && message.reactions.empty())) {
                if (json_) {
                    Json reactions = Json::array();
                    for (const auto& r : message.reactions) reactions.push_back(Json{{"emoji", r.emoji}, {"count", r.count}});
                    printLine(Json{{"type", "reaction"}, {"groupId", groupId}, {"messageId", id}, {"reactions", reactions}});
                } else {
                    std::cout << "reactions on " << id.substr(0, 8) << ":" << reactionsText(message.reactions) << "\n"
                              << std::flush;
                }
            }
            known = message.reactions;
        }
        // Receipts are reported once per message. The read flag is not cleared from the set, so a
        // message cannot be reported as read a second time.
        if (message.readByOthers && read_.insert(id).second && print) {
            if (json_) {
                printLine(Json{{"type", "receipt"}, {"groupId", groupId}, {"messageId", id}});
            } else {
                std::cout << "read: " << id.substr(0, 8) << "\n" << std::flush;
            }
        }
    }
    for (const auto& unseen : controller_.unseenGroupIds()) {
        // Groups are recorded even when they are the active one, but no notice is printed for the
        // chat already being followed.
        if (unseen_.insert(unseen).second && print && unseen != groupId) {
            if (json_) {
                printLine(Json{{"type", "notice"}, {"groupId", unseen}});
            } else {
                std::cout << "new messages in " << unseen << "\n" << std::flush;
            }
        }
    }
    // Groups no longer marked unseen are dropped from the set, so a later arrival in the same
    // group produces a fresh notice.
    for (auto it = unseen_.begin(); it != unseen_.end();) {
        it = controller_.unseenGroupIds().contains(*it) ? std::next(it) : unseen_.erase(it);
    }
}

}  // namespace hushwren::cli
