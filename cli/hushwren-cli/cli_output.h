// What hushwren-cli prints: the status, the chat-space list and messages as text or JSON, the
// engine's sentences, and the stream of new messages, reactions and receipts of `listen`.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "engine/chat_controller.h"
#include "services/store/secret_backend.h"

namespace hushwren::cli {

// The engine's sentence as the user reads it: in English, unless the system's language is Chinese.
QString systemText(const std::string& sentence);

void printStatus(const ChatController& controller, const SecretLocation& secrets, bool json);
void printGroups(const ChatController& controller, bool json);
void printMessages(const ChatController& controller, bool json);

// The open chat's message whose ID is `reference` or starts with it (unique, 4 characters or more).
const ChatMessage& findMessage(const ChatController& controller, const QString& reference);
// The ID of the last message of the open chat sent by this device.
std::string lastOwnMessageId(const ChatController& controller);
// The state of a message of the open chat ("" when not listed).
std::string messageState(const ChatController& controller, const std::string& messageId);
// Whether a message of the open chat still waits in the outbox.
bool hasPending(const ChatController& controller);

// JSON of one message as the CLI prints it.
Json messageJson(const ChatController& controller, const ChatMessage& message);

// Follows the open chat and prints each message, reaction change and read receipt once; for the
// other chat spaces, a notice when new messages arrive.
class MessageWatcher : public QObject {
public:
    MessageWatcher(ChatController& controller, bool json);
    void start();

private:
    void scan(bool print);

    ChatController& controller_;
    bool json_;
    std::set<std::string> seen_;                                  // message IDs printed
    std::map<std::string, std::vector<ReactionSummary>> reactions_;  // by message ID
    std::set<std::string> read_;                                  // messages known as read
    std::set<std::string> unseen_;                                // group IDs noticed
};

}  // namespace hushwren::cli
